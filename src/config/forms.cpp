// Configuration editing forms: every section's page, entry dialog and actions
// are generated from its schema. The web interface wraps these fragments in
// its page and passes the request's form variables.
//
// Form variables: "section", "subsection", "action" (add, edit, delete,
// clone, shift, global), "dialog" ("show"), "id", "direction" (up, down, top,
// bottom), "matchname", "matchvalue", and per field "F<position>" with the
// suffixes "_active" (optional fields), "_2" (second value of a range) and
// "_<option>" (ticked options of a multiple choice).
#include <strings.h>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include <crypt.h>

#include "config/config_store.h"
#include "config/section.h"
#include "log/log.h"
#include "util/cgimap.h"
#include "util/filebuf.h"
#include "util/html.h"
#include "util/regexp.h"
#include "util/text.h"

namespace {

// Appends printf-formatted text of any length (values such as multi-line
// texts may be longer than one Addf takes).
__attribute__((format(printf, 2, 3))) void addf(Filebuf &buffer, const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length > 0) {
        std::string text(length + 1, '\0');
        vsnprintf(text.data(), length + 1, format, args);
        buffer.Add(text.data(), length);
    }
    va_end(args);
}

Filebuf &operator+=(Filebuf &buffer, std::string_view text) {
    buffer.Add(text);
    return buffer;
}

std::string html(const std::string &text, int flags = 0) {
    return string_to_html(text, flags);
}

const char *row_class(bool odd) {
    return odd ? "entryfieldodd" : "entryfieldeven";
}

const char *checked(bool on) {
    return on ? "checked" : "";
}

// The error messages as a list row of a dialog table.
void errors_display(Filebuf &buffer, const std::vector<std::string> &errors) {
    if (errors.empty()) return;
    // A block for the list: a span may not hold one.
    buffer += "<tr><td colspan=\"2\"><div style=\"color: rgb(102, 0, 0);\"><ul>";
    for (const std::string &error : errors) addf(buffer, "<li>%s</li>", html(error).c_str());
    buffer += "</ul></div></td></tr>";
}

const char *const dialog_head = "<tr class=\"entrydialoghead\"><td>Option</td><td>Value</td></tr>";

// Compiles a search pattern ignoring case; an empty text or a pattern that
// does not compile (logged) gives no pattern.
regex_ptr search_compile(const std::string &text) {
    if (text.empty()) return nullptr;
    return reg_compile(text.c_str(), REG_FLAG_ICASE);
}

// A crypt(3) hash of `password` with a fresh random salt in the system's
// preferred method. Throws ConfigError when no hash can be made.
std::string password_hash(const std::string &password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof(salt))) throw ConfigError();
    auto data = std::make_unique<struct crypt_data>();
    const char *hash = crypt_r(password.c_str(), salt, data.get());
    if (!hash || hash[0] == '*') throw ConfigError();
    return hash;
}

// Submitted text a field may store: UTF-8 that an XML document can carry,
// without control bytes (a NUL would cut the value short when it is saved).
// A tab is text; line breaks only in a multi-line field.
void form_text_check(const std::string &text, bool multiline) {
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        bool line_break = c == '\n' || c == '\r';
        if ((byte < 0x20 && c != '\t' && !(multiline && line_break)) || byte == 0x7f)
            throw FormValueError("cannot hold control characters");
    }
    if (!utf8_valid(text)) throw FormValueError("must be text in UTF-8");
}

// Parses the form's "id": -1 when absent or empty; throws ConfigError when it
// is not a number.
int form_id(const CGIMap &form) {
    const std::string &text = form.get("id");
    if (text.empty()) return -1;
    return string_to_int(text);
}

}  // namespace

// ---- fields ----

void Field::read(const CGIMap &form, int position) {
    if (!enabled) return;
    std::string key = "F" + std::to_string(position);
    Field next = *this;
    if (optional) {
        next.active = form.get(key + "_active") == "on";
        if (!next.active) {
            active = false;  // switched off: the value stays as it was
            return;
        }
    }
    switch (type) {
        case STRING_SELECT_MANY: {
            StringList ticked;
            for (const StringSelect &option : options)
                if (form.get(key + "_" + option.name) == "on") ticked.push_back(option.name);
            next.text = ticked.join(',');
            break;
        }
        case STRING_SELECT_ONE:
            // A name that is no option would be silently ignored at the next load.
            if (options.indexof(form.get(key)) < 0) throw ConfigError();
            next.text = form.get(key);
            break;
        case STRING_RANGE:
            if (options.indexof(form.get(key)) < 0 || options2.indexof(form.get(key + "_2")) < 0)
                throw ConfigError();
            next.text = form.get(key) + "," + form.get(key + "_2");
            break;
        case INT_RANGE:
            form_text_check(form.get(key), false);
            form_text_check(form.get(key + "_2"), false);
            next.text = form.get(key) + "," + form.get(key + "_2");
            break;
        default: {
            const std::string &given = form.get(key);
            form_text_check(given, type == MULTILINE_STRING);
            if (secret && form.get(key + "_clear") == "on") {
                if (!given.empty())
                    throw FormValueError("takes a new value or \"clear\", not both");
                next.text.clear();
                break;
            }
            // A secret is never sent to the browser, so an empty input keeps it.
            if (secret && given.empty()) {
                if (!optional) return;
                break;
            }
            // Browsers send line breaks as CR LF; the configuration file keeps LF.
            next.text.clear();
            for (char c : given)
                if (c != '\r') next.text += c;
            if (hashed && !next.text.empty()) next.text = password_hash(next.text);
            break;
        }
    }
    next.convert();
    *this = std::move(next);
}

void Field::display(Filebuf &buffer, bool odd) const {
    addf(buffer, "<tr class=\"%s\"><td width=\"20%%\">%s</td><td>%s</td></tr>", row_class(odd),
         comment.c_str(), secret ? "[hidden]" : html(text, 1).c_str());
}

void Field::dialog_display(Filebuf &buffer, const CGIMap &form, int position, bool odd) const {
    (void)form;
    addf(buffer,
         "<tr class=\"%s\"><td width=\"20%%\" onMouseOver=\"EnterContent('%s', '%s'); "
         "Activate();\" onMouseOut=\"deActivate();\" valign=\"top\" align=\"left\">%s</td><td>",
         row_class(odd), html(comment, 5).c_str(), html(desc, 5).c_str(), comment.c_str());
    if (optional)
        addf(buffer, "<input type=\"checkbox\" name=\"F%d_active\" %s>active", position,
             checked(active));
    switch (type) {
        case BOOL: {
            bool yes = strcasecmp(text.c_str(), "true") == 0;
            bool no = strcasecmp(text.c_str(), "false") == 0;
            addf(buffer,
                 "<input type=\"radio\" name=\"F%d\" value=\"true\" %s>Yes "
                 "<input type=\"radio\" name=\"F%d\" value=\"false\" %s>No",
                 position, checked(yes), position, checked(no));
            break;
        }
        case STRING_SELECT_ONE:
            for (const StringSelect &option : options)
                addf(buffer,
                     "<input type=\"radio\" name=\"F%d\" value=\"%s\" %s><span "
                     "onMouseOver=\"EnterContent('%s', '%s'); Activate();\" "
                     "onMouseOut=\"deActivate();\">%s</span><br>",
                     position, html(option.name).c_str(), checked(option.selected),
                     html(option.comment, 5).c_str(), html(option.desc, 5).c_str(),
                     html(option.comment).c_str());
            break;
        case STRING_SELECT_MANY:
            buffer += "<table class=\"checklist\">";
            for (const StringSelect &option : options)
                addf(buffer,
                     "<tr><td><input type=\"checkbox\" name=\"F%d_%s\" %s><span "
                     "onMouseOver=\"EnterContent('%s', '%s'); Activate();\" "
                     "onMouseOut=\"deActivate();\">%s</span></td></tr>",
                     position, html(option.name).c_str(), checked(option.selected),
                     html(option.comment, 5).c_str(), html(option.desc, 5).c_str(),
                     html(option.comment).c_str());
            buffer += "</table>";
            break;
        case STRING_RANGE:
            for (int which = 0; which < 2; which++) {
                const StringSelectVector &choices = which ? options2 : options;
                int chosen = which ? value2 : value;
                if (which) buffer += "&nbsp;to ";
                addf(buffer, "<select name=\"F%d%s\">", position, which ? "_2" : "");
                for (size_t i = 0; i < choices.size(); i++)
                    addf(buffer, "<option value=\"%s\" %s>%s</option>",
                         html(choices[i].name).c_str(),
                         static_cast<int>(i) == chosen ? "selected" : "",
                         html(choices[i].comment).c_str());
                buffer += "</select>";
            }
            break;
        case INT_RANGE:
            addf(buffer,
                 "<input type=\"text\" name=\"F%d\" value=\"%d\" size=\"%u\"> to "
                 "<input type=\"text\" name=\"F%d_2\" value=\"%d\" size=\"%u\">",
                 position, value, size, position, value2, size);
            break;
        case MULTILINE_STRING:
            addf(buffer,
                 "<textarea name=\"F%d\" cols=\"80\" rows=\"8\" wrap=\"virtual\">%s</textarea>",
                 position, secret ? "" : html(text).c_str());
            break;
        default:
            if (secret)
                addf(buffer, "<input type=\"password\" name=\"F%d\" value=\"\" size=\"%u\">",
                     position, size);
            else
                addf(buffer, "<input type=\"text\" name=\"F%d\" value=\"%s\" size=\"%u\">",
                     position, html(text).c_str(), size);
            break;
    }
    // A secret is never shown and an empty input keeps it: emptying it is a
    // choice of its own, which says whether there is a value now.
    if (secret)
        addf(buffer, " <label><input type=\"checkbox\" name=\"F%d_clear\">clear</label> (%s)",
             position, text.empty() ? "empty" : "set");
    buffer += "</td></tr>";
}

// ---- field lists ----

void FieldVector::display(Filebuf &buffer) const {
    bool odd = false;
    for (const Field &field : *this) {
        if (!field.enabled) continue;
        if (field.optional ? !field.active : field.text.empty()) continue;
        field.display(buffer, odd);
        odd = !odd;
    }
}

void FieldVector::dialog_display(Filebuf &buffer, const CGIMap &form) const {
    bool odd = false;
    for (size_t i = 0; i < size(); i++) {
        if (!(*this)[i].enabled) continue;
        (*this)[i].dialog_display(buffer, form, static_cast<int>(i), odd);
        odd = !odd;
    }
}

std::vector<std::string> FieldVector::read(const CGIMap &form) {
    std::vector<std::string> messages;
    for (size_t i = 0; i < size(); i++) {
        Field &field = (*this)[i];
        try {
            field.read(form, static_cast<int>(i));
        } catch (const FormValueError &error) {
            messages.push_back(field.comment + " " + error.why);
        } catch (const ConfigError &) {
            messages.push_back(field.comment + " must be " + field.nature());
        }
    }
    // A pattern that does not compile would be no test at all, or never
    // match: it is refused here, not discovered by the rules.
    if (std::optional<PatternFlaw> flaw = pattern_flaw()) {
        const Field &field = (*this)[flaw->position];
        messages.push_back(field.comment + " must be " + field.requirement(flaw->reason));
    }
    return messages;
}

// ---- entries ----

void Item::display(Filebuf &buffer, bool with_moves) const {
    buffer += dialog_head;
    fields.display(buffer);
    std::string base = "config?section=" + html(section) + "&amp;subsection=" + html(subsection);
    addf(buffer,
         "<tr><td colspan=\"2\" align=\"right\">"
         "<a href=\"%s&amp;dialog=show&amp;id=%d\">Edit</a> "
         "<a href=\"%s&amp;action=delete&amp;id=%d\">Delete</a> "
         "<a href=\"%s&amp;action=clone&amp;id=%d\">Clone</a>",
         base.c_str(), id, base.c_str(), id, base.c_str(), id);
    if (with_moves) {
        for (const char *direction : {"up", "down", "top", "bottom"}) {
            std::string label = direction;
            label[0] = static_cast<char>(toupper(label[0]));
            addf(buffer, " <a href=\"%s&amp;action=shift&amp;direction=%s&amp;id=%d\">%s</a>",
                 base.c_str(), direction, id, label.c_str());
        }
    }
    buffer += "</td></tr>";
}

// ---- sections ----

void Section::interface(Filebuf &buffer, const CGIMap &form, CONNECTION_T *connection,
                        const std::vector<std::string> &errors) const {
    (void)connection;
    SectionReadLock guard(*this);
    buffer += "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\">";
    addf(buffer,
         "<tr><td align=\"center\"><table class=\"sectiondesc\"><tr class=\"listhead1\"><td "
         "align=\"center\">%s section</td></tr><tr><td>%s</td></tr></table></td></tr>"
         "<tr><td><br></td></tr>",
         name.c_str(), desc.c_str());

    const std::string &matchname = form.get("matchname");
    const std::string &matchvalue = form.get("matchvalue");
    if (!global.empty() && matchname.empty() && matchvalue.empty()) {
        // The form holds its table, so that every input belongs to it.
        addf(buffer,
             "<tr><td align=\"center\"><form method=\"post\" action=\"config\"><input "
             "type=\"hidden\" name=\"section\" value=\"%s\"><input type=\"hidden\" "
             "name=\"action\" value=\"global\">",
             html(name).c_str());
        buffer += "<table class=\"entryeditdialog\">";
        buffer += dialog_head;
        errors_display(buffer, errors);
        global.dialog_display(buffer, form);
        buffer +=
            "<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" "
            "value=\"Submit\"></td></tr></table></form></td></tr><tr><td><br></td></tr>";
    }

    regex_ptr name_pattern = search_compile(matchname);
    regex_ptr value_pattern = search_compile(matchvalue);
    Item::TextTest name_test, value_test;
    if (name_pattern)
        name_test = [&name_pattern](const std::string &text) {
            return reg_exec(name_pattern.get(), text) == 0;
        };
    if (value_pattern)
        value_test = [&value_pattern](const std::string &text) {
            return reg_exec(value_pattern.get(), text) == 0;
        };
    for (const Subsection &subsection : subsections) {
        if (!subsection.enabled) continue;
        addf(buffer,
             "<tr><td align=\"center\"><table class=\"subsectionheader\"><tr "
             "class=\"listhead\"><td onMouseOver=\"EnterContent('%s', '%s'); Activate();\" "
             "onMouseOut=\"deActivate();\">%s</td><td align=\"right\"><a "
             "href=\"config?section=%s&amp;subsection=%s&amp;dialog=show\">Add</a></td></tr>"
             "</table></td></tr>",
             html(subsection.comment, 5).c_str(), html(subsection.desc, 5).c_str(),
             subsection.comment.c_str(), html(name).c_str(), html(subsection.name).c_str());
        for (const Item &item : subsection.items) {
            if (!item.match(name_test, value_test)) continue;
            buffer += "<tr><td align=\"center\"><table class=\"entrydialog\">";
            item.display(buffer, true);
            buffer += "</table></td></tr>";
        }
    }
    buffer += "</table>";
}

void Section::interface_dialog(Filebuf &buffer, const CGIMap &form, CONNECTION_T *connection,
                               const std::vector<std::string> &errors) const {
    (void)connection;
    SectionReadLock guard(*this);
    // A request that names no dialog says so, rather than giving an empty page.
    auto bad_request = [&](const std::string &why) {
        putlog(LOG_ERRORS | LOG_REQUESTS, "interface: Bad Request");
        buffer += "<table class=\"entryeditdialog\">";
        buffer += dialog_head;
        errors_display(buffer, {why});
        buffer += "</table>";
    };
    const std::string &wanted = form.get("subsection");
    const Subsection *subsection = subsection_get(wanted);
    if (!subsection || !subsection->enabled) {
        bad_request("The " + name + " section has no list " + wanted);
        return;
    }

    const Item *item = nullptr;
    try {
        int id = form_id(form);
        if (id != -1) {
            for (const Subsection &where : subsections)
                for (const Item &entry : where.items)
                    if (entry.id == id) item = &entry;
            if (!item) throw ConfigError();
        }
    } catch (const ConfigError &) {
        bad_request("Entry ID doesn't exist");
        return;
    }

    if (!errors.empty()) {
        buffer += "<table class=\"entryeditdialog\">";
        buffer += dialog_head;
        errors_display(buffer, errors);
        buffer += "</table>";
        return;
    }
    addf(buffer,
         "<form method=\"post\" action=\"config\"><input type=\"hidden\" name=\"section\" "
         "value=\"%s\"><input type=\"hidden\" name=\"subsection\" value=\"%s\">",
         html(name).c_str(), html(subsection->name).c_str());
    if (item)
        addf(buffer,
             "<input type=\"hidden\" name=\"action\" value=\"edit\"><input type=\"hidden\" "
             "name=\"id\" value=\"%d\">",
             item->id);
    else
        buffer += "<input type=\"hidden\" name=\"action\" value=\"add\">";
    buffer += "<table class=\"entryeditdialog\">";
    buffer += dialog_head;
    (item ? item->fields : subsection->fields).dialog_display(buffer, form);
    buffer +=
        "<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" "
        "value=\"Submit\"></td></tr></table></form>";
}

namespace {

// Where an entry lives among staged entry lists.
struct StagedPosition {
    std::list<Item> *items = nullptr;
    std::list<Item>::iterator item;
};

std::optional<StagedPosition> staged_find(Section::EntryLists &lists, int id) {
    for (std::list<Item> &items : lists)
        for (auto item = items.begin(); item != items.end(); ++item)
            if (item->id == id) return StagedPosition{&items, item};
    return std::nullopt;
}

// Performs the form's action on staged copies of a section's globals and
// entries; returns the messages for the operator (empty on success).
std::vector<std::string> edit_staged(const Section &section, const CGIMap &form, int id,
                                     FieldVector &global, Section::EntryLists &lists) {
    const std::string &action = form.get("action");
    if (id == -1) {
        if (action == "add") {
            for (size_t i = 0; i < section.subsections.size(); ++i) {
                if (section.subsections[i].name != form.get("subsection")) continue;
                Item item(section.subsections[i]);
                std::vector<std::string> messages = item.read(form);
                if (messages.empty()) lists[i].push_back(std::move(item));
                return messages;
            }
            return {"Subsection " + form.get("subsection") + " doesn't exist"};
        }
        if (action == "global") return global.read(form);
        if (action == "edit" || action == "delete" || action == "clone" || action == "shift")
            return {"Entry ID doesn't exist"};
        return {"Unknown action " + action};
    }
    std::optional<StagedPosition> position = staged_find(lists, id);
    if (!position) return {"Entry ID doesn't exist"};
    std::list<Item> &items = *position->items;
    auto entry = position->item;
    if (action == "delete") {
        items.erase(entry);
    } else if (action == "edit") {
        FieldVector copy = entry->fields;
        std::vector<std::string> messages = copy.read(form);
        if (!messages.empty()) return messages;
        entry->fields = std::move(copy);
    } else if (action == "clone") {
        items.insert(entry, Item(*entry));
    } else if (action == "shift") {
        const std::string &direction = form.get("direction");
        if (direction == "up") {
            if (entry != items.begin()) items.splice(std::prev(entry), items, entry);
        } else if (direction == "down") {
            if (std::next(entry) != items.end()) items.splice(entry, items, std::next(entry));
        } else if (direction == "top") {
            items.splice(items.begin(), items, entry);
        } else if (direction == "bottom") {
            items.splice(items.end(), items, entry);
        } else {
            return {"Unknown direction " + direction};
        }
    } else {
        return {"Unknown action " + action};
    }
    return {};
}

}  // namespace

std::vector<std::string> Section::interface_action(const CGIMap &form, CONNECTION_T *connection,
                                                   std::string *warning) {
    int id;
    try {
        id = form_id(form);
    } catch (const ConfigError &) {
        return {"Entry ID doesn't exist"};
    }
    if (const Subsection *subsection = subsection_get(form.get("subsection"));
        subsection && !subsection->enabled)
        return {};

    // The change is made on copies and the rules are built from them before
    // the write lock, so that requests go on with the rules in force
    // meanwhile; the copies are put in force only if no other write came
    // between (else it starts again; the last try builds under the lock).
    for (int attempt = 0;; ++attempt) {
        const bool outside = !use_mutex && attempt < 3;
        FieldVector next_global;
        EntryLists next;
        uint64_t seen;
        {
            SectionReadLock guard(*this);
            next_global = global;
            next = entries_copy();
            seen = writes;
        }
        std::vector<std::string> messages = edit_staged(*this, form, id, next_global, next);
        if (!messages.empty()) return messages;
        std::unique_ptr<Prepared> prepared = outside ? prepare_lists(next) : nullptr;

        SectionWriteLock guard(*this);
        if (outside && written_since(seen)) continue;
        // A change that would lock its maker out of the interface is taken
        // back unless confirmed.
        const bool guarded = warning && connection && form.get("confirm") != "on" &&
                             interface_refusal(connection).empty();
        // Swapped, so that `next` holds what was in force. Element by
        // element: the global fields never move, subclasses keep their
        // addresses.
        auto exchange = [&] {
            for (size_t i = 0; i < global.size(); i++) std::swap(global[i], next_global[i]);
            for (size_t i = 0; i < subsections.size(); ++i) subsections[i].items.swap(next[i]);
        };
        exchange();
        if (prepared)
            install(std::move(prepared));
        else
            update();
        if (guarded) {
            std::string said = interface_refusal(connection);
            if (!said.empty()) {
                exchange();
                update();
                *warning = said;
                return {};
            }
        }
        break;
    }
    // The section lock is free before documentlock is taken (lock order).
    config_changed();
    return {};
}

void Section::display_enabled(Filebuf &buffer) const {
    SectionReadLock guard(*this);
    if (global.empty() || global[0].name != "enabled") return;
    bool on = global[0].value == 1;
    addf(buffer,
         "<tr><td>%s</td><td><input type=\"radio\" name=\"%s\" value=\"on\" %s></td><td><input "
         "type=\"radio\" name=\"%s\" value=\"off\" %s></td></tr>",
         comment.c_str(), name.c_str(), checked(on), name.c_str(), checked(!on));
}
