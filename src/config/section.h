// The configuration store: sections, their schema (fields, select lists,
// templates, subsections), their entries, their locks, and loading and saving
// their values in the configuration document.
//
// What a section contains is declared in the schema file "section.xml"; the
// code addresses every field by its position in its list, never by its name.
//
// How a policy section is built on Section (positions from src/fields/):
//
//   class FilterSection : public Section {
//   public:
//       FilterSection() : Section("url-filtering") {  // reads its schema
//           // Global fields never move: their addresses are taken once.
//           enabled = &field_get(URLFILTER_ENABLED).value;
//           SectionWriteLock lock(*this);
//           update();  // rules from the schema defaults until the first load
//       }
//       // Called with the write lock held after every load and every edit
//       // through the forms: rebuild the typed rules from the entries.
//       void update() override {
//           rules.clear();
//           for (const Item &item : subsection_get("allow")->items)
//               rules.emplace_back(item);  // Filter : RuleHead (config/rule_head.h)
//       }
//       // Request threads: the read lock around one whole check.
//       int check(CONNECTION_T *connection) {
//           if (!atomic_read(enabled)) return 1;
//           SectionReadLock lock(*this);
//           ... walk `rules` ...
//       }
//   private:
//       const int *enabled;
//       std::vector<Filter> rules;  // guarded by the section lock
//   };
//
// A secret the section only verifies (an access password) is marked in its
// constructor so that the forms store new values hashed:
//   subsection_get("allow")->fields[ACCESS_ENTRY_PASSWORD].hashed = true;
//
// Lock order: `documentlock` (config_store.h) is always taken before any
// section lock, never after. The profiles section's read lock may be held
// while the general section's read lock is taken, never the reverse. An edit
// through the web interface releases the section lock before it takes
// `documentlock`.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/rulevalues.h"
#include "util/read_mostly_lock.h"
#include "util/regexp.h"
#include "util/wait.h"

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

class CGIMap;
class Filebuf;
class XmlElement;
struct CONNECTION_T;

// The schema document ("section.xml"), loaded once at start before any
// section is built.
extern tinyxml2::XMLDocument *sectionxml;

// One allowed value of a select list.
struct StringSelect {
    std::string name;     // the value stored in the configuration
    std::string comment;  // label in forms
    std::string desc;     // help text
    bool selected = false;
};

class StringSelectVector : public std::vector<StringSelect> {
  public:
    // Position of the first option whose name equals `text` ignoring case;
    // throws ConfigError when there is none.
    int case_indexof(const std::string &text) const;
    // Position of the option named exactly `text`, or -1.
    int indexof(const std::string &text) const;
    // Clears every selected flag.
    void reset();
};

// One field of a schema list and, copied, one value of an entry. `text`
// always holds the value text as last read or typed; the typed members hold
// its conversion by the field's type.
class Field {
  public:
    enum Type {
        INT = 0,
        UINT = 1,
        BOOL = 2,
        STRING = 3,
        STRING_SELECT_ONE = 4,
        STRING_SELECT_MANY = 5,
        STRING_LIST = 6,
        IP_RANGE_LIST = 7,
        PORT_RANGE_LIST = 8,
        STRING_RANGE = 10,
        INT_RANGE = 11,
        FILE_SIZE = 12,
        MULTILINE_STRING = 13,
        LONG_FILE_SIZE = 14,
        DOUBLE = 15,
    };

    Field() = default;

    // Type number of a type name (exact case); any other name stops the
    // process (a schema fault).
    static int type_get(const std::string &name);
    // How the type is described to the operator ("an integer", ...; "a
    // regular expression" for a pattern field); empty for a number outside
    // the table.
    std::string nature() const;
    // What the value must be, for a message: the nature, followed by
    // `reason` in parentheses when one is given.
    std::string requirement(const std::string &reason) const;
    // True when the text must compile as a pattern: a pattern field that
    // takes part, is active and is not empty, and whose condition (see
    // `pattern_if`) holds in `fields`, the list it belongs to.
    bool holds_pattern(const std::vector<Field> &fields) const;
    // The option names joined with ",".
    std::string possible_values() const;

    // Converts `text` into the typed members by the type's rule. Throws
    // ConfigError, leaving the typed members unchanged, when the text does not
    // fit. A STRING_SELECT_ONE text that names no option keeps `value` and
    // selects nothing.
    void convert();

    // Reads the value from the entry or section element the cursor is on; a
    // missing element takes the value of `schema_default`, so that a file
    // written before the schema gained a field still loads. A value the type
    // rejects throws FlawedValue (see Section::load).
    void load(const XmlElement &element, const Field &schema_default);
    // Takes the value (text, typed members, option marks, active state) of
    // `other`, keeping this field's schema and flags.
    void take_value(const Field &other);
    // Appends the field as a child element of `parent`; with `mask` a secret
    // is written as "[hidden]".
    void save(tinyxml2::XMLElement *parent, bool mask = false) const;

    // Editing forms (forms.cpp). read() takes the submitted value of the field
    // at `position`; throws ConfigError, leaving the field unchanged, when it
    // does not fit the type, and FormValueError when no field may hold it. A
    // secret is never shown, so an empty input keeps it; its "clear" box
    // ("F<position>_clear") empties it.
    void read(const CGIMap &form, int position);
    void display(Filebuf &buffer, bool odd) const;
    void dialog_display(Filebuf &buffer, const CGIMap &form, int position, bool odd) const;

    bool enabled = true;
    std::string name;
    int type = STRING;
    std::string comment;
    std::string desc;
    unsigned size = 0;     // width of the text input in forms
    int min = 0, max = 0;  // INT_RANGE bounds
    bool optional = false;
    bool active = false;  // on/off state of an optional field
    // A secret (password): forms never echo it and pages show "[hidden]".
    bool secret = false;
    // A secret that the program only ever verifies: the forms store new
    // values as crypt(3) hashes. Set by the owning section's constructor on
    // its template or global field; the schema does not say it.
    bool hashed = false;
    // A rule pattern (the schema's <pattern>: "rule" or "substitution"): a
    // text that does not compile as one is refused by the forms and the
    // loader, so no rule is ever built from it. With `pattern_if` (the
    // schema's when="name=value") only while the field at that position
    // holds `pattern_if_value`: an access user name is a pattern only in
    // directory mode.
    std::optional<PatternKind> pattern;
    int pattern_if = -1;
    int pattern_if_value = 0;
    int value = 0, value2 = 0;
    uint32_t uvalue = 0;
    uint64_t lvalue = 0;
    std::string text;
    StringList list;
    IpRangeList ip_ranges;
    PortRangeList port_ranges;
    StringSelectVector options;
    StringSelectVector options2;  // second value of a STRING_RANGE
    double dvalue = 0;
};

// Thrown by Field::read for a submitted value that no field may hold, whatever
// its type (a control byte, text that is not UTF-8); `why` follows the field's
// label in the message for the operator.
class FormValueError : public ConfigError {
  public:
    explicit FormValueError(std::string why) : why(std::move(why)) {}
    std::string why;
};

// Thrown by Field::load and FieldVector::load for a configured value the
// field rejects; the loader reports it through error_log once the section
// lock is free.
struct FlawedValue {
    Field field;
    std::string section;
    std::string element;  // the entry's subsection; empty for global fields
    int entry = 0;        // which entry of `element`, counting from 1
    std::string reason;   // why the pattern does not compile; empty otherwise

    // "flawed XML file, section S, element E (entry N): <field> must be
    // <nature> (<reason>), but it is given value <text>" (a secret reads
    // "[hidden]"; global fields have no entry number).
    std::string text() const;
    // Logs text() and stops the process.
    [[noreturn]] void error_log() const;
};

// A configured value the schema rejects, found by Section::check.
struct ValueFlaw {
    // "flawed XML file, ..." (FlawedValue::text): the start-up's and the
    // load page's report.
    std::string load_text;
    // "section S, entry N, field F: must be TYPE, is VALUE" (TYPE followed by
    // the pattern's fault in parentheses for a pattern that does not
    // compile; ", entry N"
    // only for an entry: its place among the section's entries in the file,
    // from 1): the configuration test's report.
    std::string check_text;
};

// The fields of a `global` or template element, in schema order: position i
// holds the field whose `n` is i.
class FieldVector : public std::vector<Field> {
  public:
    FieldVector() = default;
    FieldVector(const tinyxml2::XMLElement *element,
                const std::map<std::string, StringSelectVector> &selects) {
        parse(element, selects);
    }
    // Appends the fields declared below `element`; a schema fault stops the
    // process.
    void parse(const tinyxml2::XMLElement *element,
               const std::map<std::string, StringSelectVector> &selects);

    // Loads every field; `schema_defaults` is the list as the schema declares
    // it (same positions). A value a field rejects, or a pattern that does
    // not compile, throws FlawedValue.
    void load(const XmlElement &element, const FieldVector &schema_defaults);
    // The first field whose text must compile as a pattern and does not,
    // with PCRE2's reason; nullopt when every pattern compiles.
    struct PatternFlaw {
        size_t position;
        std::string reason;
    };
    std::optional<PatternFlaw> pattern_flaw() const;
    // Every such field, in order.
    std::vector<PatternFlaw> pattern_flaws() const;
    void save(tinyxml2::XMLElement *parent, bool mask = false) const;

    // Editing forms (forms.cpp). read() returns one message per field whose
    // submitted value does not fit ("<comment> must be <nature>", or the
    // comment and what no field may hold), a pattern that does not compile
    // included.
    void display(Filebuf &buffer) const;
    void dialog_display(Filebuf &buffer, const CGIMap &form) const;
    std::vector<std::string> read(const CGIMap &form);
};

class Subsection;

// One configured entry of a subsection. Copying an entry gives the copy a new
// id; moving keeps it.
class Item {
  public:
    explicit Item(const Subsection &subsection);
    Item(const Item &other);
    Item(Item &&other) noexcept = default;
    Item &operator=(const Item &other);  // takes the fields, keeps this id
    Item &operator=(Item &&other) noexcept = default;

    int id_get() const { return id; }
    const Field &field_get(int n) const { return fields.at(n); }

    // The value of the field at position `n` as its type holds it, for the
    // rules a section builds from its entries.
    bool flag(int n) const { return field_get(n).value != 0; }  // BOOL
    int number(int n) const { return field_get(n).value; }      // INT, select position
    uint32_t file_size(int n) const { return field_get(n).uvalue; }
    const std::string &text(int n) const { return field_get(n).text; }
    const StringList &list(int n) const { return field_get(n).list; }
    const IpRangeList &ip_ranges(int n) const { return field_get(n).ip_ranges; }
    const PortRangeList &port_ranges(int n) const { return field_get(n).port_ranges; }

    // A pattern test over a text; an empty test is an absent pattern.
    using TextTest = std::function<bool(const std::string &)>;
    // True when some field's name passes `name_test` and its text passes
    // `value_test`; an absent test always passes. A secret field's text is
    // never tested: with a value test, a secret field never matches.
    bool match(const TextTest &name_test, const TextTest &value_test) const;

    // Editing forms (forms.cpp).
    void display(Filebuf &buffer, bool with_moves) const;
    std::vector<std::string> read(const CGIMap &form) { return fields.read(form); }

    // Source of entry ids: each new entry takes the current value.
    static std::atomic<int> count;

    int id;
    std::string section;
    std::string subsection;
    FieldVector fields;
};

// A kind of repeatable entry of a section, with its field template and its
// entries in configured order.
class Subsection {
  public:
    bool enabled = true;
    std::string section;
    std::string name;
    std::string comment;
    std::string desc;
    FieldVector fields;  // the template
    std::list<Item> items;
};

// Where an entry lives: its subsection and its place in the entry list.
struct ItemPosition {
    Subsection *subsection;
    std::list<Item>::iterator item;
};

// Base of every configuration section; one object per section, created at
// start and kept for the life of the process.
class Section {
  public:
    // Registers the section in Section::map under `name` (replacing a section
    // of that name) and reads its schema; a schema fault stops the process.
    // `use_mutex` 1 guards the section with a plain mutex (sections that wait
    // on condition variables) instead of a read/write lock.
    explicit Section(const std::string &name, int use_mutex = 0);
    // Rebuilds the derived rules from the entries; called with the write lock
    // held after every load and edit.
    virtual void update() = 0;
    virtual ~Section();

    // Rules that cost much to derive from the entries (pattern databases) are
    // built in two steps, so that a load builds them before it takes the
    // write lock while requests go on with the rules in force: prepare()
    // from the entries about to be installed, without any section lock, and
    // install() under the write lock. Sections that do this write update()
    // as install(prepare(installed_entries())).
    struct Prepared {
        virtual ~Prepared() = default;
    };
    // A subsection's entries by its name; null when there is no such
    // subsection.
    using EntriesOf = std::function<const std::list<Item> *(const std::string &)>;
    virtual std::unique_ptr<Prepared> prepare(const EntriesOf &entries) const {
        (void)entries;
        return nullptr;
    }
    // Takes what prepare() built; called with the write lock held, after the
    // entries it was built from and the global values are in place.
    virtual void install(std::unique_ptr<Prepared> prepared) { (void)prepared; }
    // The entries in force; the caller holds the section lock.
    EntriesOf installed_entries() const;
    // Entry lists of every subsection, in schema order: what a load or an
    // edit is about to put in force.
    using EntryLists = std::vector<std::list<Item>>;
    Section(const Section &) = delete;
    Section &operator=(const Section &) = delete;

    // Registry of all sections; loading and saving visit them in name order.
    static std::map<std::string, Section *> map;

    // The read/write lock is reader-preferring: a thread may take the read
    // lock again while it holds it. A mutex section takes its mutex for both.
    // unlock() lets go of whichever of them the caller holds.
    void read_lock() const;
    void write_lock() const;
    void read_unlock() const;
    void write_unlock() const;
    void unlock() const;
    // Mutex sections only; calling them on a read/write section is fatal.
    void mutex_lock() const;
    int cond_wait(pthread_cond_t *cond) const;
    int cond_timedwait(pthread_cond_t *cond, const struct timespec *deadline) const;

    // Reads the integer at `location` under the read lock; long values give
    // their low 32 bits.
    int atomic_read(const int *location) const;
    int atomic_read(const unsigned *location) const;
    int atomic_read(const long *location) const;
    int atomic_read(const unsigned long *location) const;

    // Copies of name and title, read under the read lock.
    std::string name_get() const;
    std::string comment_get() const;

    // The global field at position `n` (the global list never changes size,
    // so its address stays valid for the life of the process). Values are
    // guarded by the section lock.
    Field &field_get(int n) { return global.at(n); }
    const Field &field_get(int n) const { return global.at(n); }

    // The subsection with that name, or nullptr. Its entries are guarded by
    // the section lock.
    Subsection *subsection_get(const std::string &name);
    const Subsection *subsection_get(const std::string &name) const;
    // The entry with that id in any subsection; throws ConfigError when no
    // entry has it. The caller holds the section lock.
    ItemPosition item_iterator_get(int id);
    Item &item_get(int id) { return *item_iterator_get(id).item; }

    // Reads the section's values from `document`. Throws ConfigError, changing
    // nothing, when the document has no element for the section. With `clear`
    // the entries are replaced, otherwise the document's entries are appended.
    // A value the schema rejects stops the process ("flawed XML file").
    void load(tinyxml2::XMLDocument &document, int clear);
    // Tests the document's values for this section without taking them.
    // Returns every value the schema rejects, in document order; empty when
    // every value fits (or the document has no such section).
    std::vector<ValueFlaw> check(tinyxml2::XMLDocument &document) const;
    // Rewrites the section's element of `document` (created when missing);
    // with `mask` secrets are written as "[hidden]" (pages, not files).
    void save(tinyxml2::XMLDocument &document, bool mask = false) const;

    // Editing forms (forms.cpp). Pages are appended to `buffer`.
    void interface(Filebuf &buffer, const CGIMap &form, CONNECTION_T *connection,
                   const std::vector<std::string> &errors) const;
    void interface_dialog(Filebuf &buffer, const CGIMap &form, CONNECTION_T *connection,
                          const std::vector<std::string> &errors) const;
    // Performs the form's action; returns the messages for the operator (empty
    // on success). Rejected input changes nothing. With `warning`, a change
    // after which the section's rules would refuse the web interface to the
    // connection making it (interface_refusal) is taken back, and the reason
    // stored there, unless the form confirms it ("confirm" = "on").
    std::vector<std::string> interface_action(const CGIMap &form, CONNECTION_T *connection,
                                              std::string *warning = nullptr);
    // Empty when the section's rules, as they stand, let `connection` use the
    // web interface (or do not decide it); otherwise why they would not, for
    // the operator. Called with the section lock held.
    virtual std::string interface_refusal(CONNECTION_T *connection) const {
        (void)connection;
        return {};
    }
    void display_enabled(Filebuf &buffer) const;

    const int use_mutex;
    const std::string name;
    std::string comment;
    std::string desc;
    FieldVector global;
    const FieldVector &global_defaults() const { return schema_global; }
    std::vector<Subsection> subsections;  // schema order; never resized after construction
    std::map<std::string, StringSelectVector> selects;
    std::map<std::string, FieldVector> templates;

  private:
    // Copies of the entries in force, ids kept; the caller holds the lock.
    EntryLists entries_copy() const;
    // prepare() over `lists`.
    std::unique_ptr<Prepared> prepare_lists(const EntryLists &lists) const;
    // True when a write lock was taken since the caller read `seen` under
    // the lock; the caller holds the write lock.
    bool written_since(uint64_t seen) const { return writes != seen + 1; }

    FieldVector schema_global;  // the global fields with the schema's values
    // Write locks taken so far: a change built outside the lock from the
    // values of one count is put in force only if no other write came
    // between. Guarded by the lock (read/write sections only).
    mutable uint64_t writes = 0;
    mutable ReadMostlyLock lock;
    mutable pthread_mutex_t mutex;
};

// RAII guards for a section's lock; each marks the lock as held so that a
// wait under it is caught (util/wait.h).
class SectionReadLock {
  public:
    explicit SectionReadLock(const Section &section) : section(section) { section.read_lock(); }
    ~SectionReadLock() { section.read_unlock(); }
    SectionReadLock(const SectionReadLock &) = delete;
    SectionReadLock &operator=(const SectionReadLock &) = delete;

  private:
    const Section &section;
    LockHeldMark mark;
};

class SectionWriteLock {
  public:
    explicit SectionWriteLock(const Section &section) : section(section) { section.write_lock(); }
    ~SectionWriteLock() { section.write_unlock(); }
    SectionWriteLock(const SectionWriteLock &) = delete;
    SectionWriteLock &operator=(const SectionWriteLock &) = delete;

  private:
    const Section &section;
    LockHeldMark mark;
};
