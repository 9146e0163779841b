/*
 * Carries F-Prot's side of the shared file-scanner frame. read() fills the rules from the section
 * fields and the "rule" items. scan() asks the daemon over HTTP about the temporary file's path,
 * with query() options, trying each port of the configured range. verdict() turns the daemon's XML
 * answer into Clean, Virus or Failed. The stage functions pass everything through while
 * fprot_section is null.
 */
#include "scan/fprot.h"

#include <strings.h>
#include <tinyxml2.h>

#include <algorithm>
#include <string_view>

#include "config/fields/fprot.h"
#include "http/fetch.h"
#include "http/processors.h"
#include "log/log.h"
#include "util/filebuf.h"
#include "util/text.h"

FProtSection *fprot_section = nullptr;

namespace {

// Longest answer read from the daemon.
constexpr size_t ANSWER_MAX = 64 * 1024;

// The option texts by bit position, in the order they are written.
constexpr const char *OPTION_TEXTS[] = {"-archive=%d", "-packed",  "-ai",
                                        "-noheur",     "-nomacro", "-onlymacro"};

// Null when the element, the child or its text is missing, so lookups can be chained on a failed
// one, as verdict does with root.
const char *child_text(const tinyxml2::XMLElement *element, const char *name) {
    const tinyxml2::XMLElement *child = element ? element->FirstChildElement(name) : nullptr;
    return child && child->GetText() ? child->GetText() : nullptr;
}

// Removes every "<!DOCTYPE ... ]>" (no "]" inside, any case).
void remove_doctypes(std::string &text) {
    // Example: "a<!DocType x]>b" becomes "ab". Only the first "]" after a match is checked; if no
    // ">" follows it, that declaration stays and the search resumes one byte later.
    size_t from = 0;
    for (;;) {
        size_t start = std::string::npos;
        for (size_t at = from; at + 9 <= text.size(); ++at)
            if (strncasecmp(text.c_str() + at, "<!DOCTYPE", 9) == 0) {
                start = at;
                break;
            }
        if (start == std::string::npos) return;
        size_t bracket = text.find(']', start);
        if (bracket != std::string::npos && bracket + 1 < text.size() && text[bracket + 1] == '>') {
            text.erase(start, bracket + 2 - start);
            // After an erase the search restarts at the same index, since the following text has
            // shifted there.
            from = start;
        } else {
            from = start + 1;
        }
    }
}

}  // namespace

FProtSection::FProtSection() : FileScannerSection("fprot", "F-Prot", "f-prot") {
    {
        SectionWriteLock lock(*this);
        update();
    }
    processors.Add(stage_function<fprot_respcheck>, STAGE_RESPCHECK);
    processors.Add(fprot_buffcheck, STAGE_BUFFCHECK);
}

void FProtSection::read(ScanRules &rules) const {
    rules.enabled = field_get(FPROT_ENABLED).value != 0;
    rules.template_name = field_get(FPROT_TEMPLATE).text;
    rules.host = field_get(FPROT_HOST).text;
    rules.firstport = field_get(FPROT_FIRSTPORT).value;
    rules.lastport = field_get(FPROT_LASTPORT).value;
    // Without a "rule" subsection the entries stay empty, so rules_for never finds a fit and no
    // body is scanned.
    if (const Subsection *subsection = subsection_get("rule"))
        for (const Item &item : subsection->items) {
            ScanRule &rule =
                rules.entries.emplace_back(item,
                                           RuleHead::Positions{.enabled = FPROT_RULE_ENABLED,
                                                               .comment = FPROT_RULE_COMMENT,
                                                               .profiles = FPROT_RULE_PROFILES},
                                           FPROT_RULE_TEMPLATE);
            rule.archive = item.number(FPROT_RULE_ARCHIVE);
            rule.options = item.number(FPROT_RULE_OPTIONS);
        }
}

std::string FProtSection::query(int options, int archive) {
    std::string text;
    // Example: options 0b101 with archive 5 give "-archive=5%20-ai%20-remote-dtd%20". Bits beyond
    // the six texts are ignored, and archive enters only through the first text.
    for (int bit = 0; bit < static_cast<int>(std::size(OPTION_TEXTS)); ++bit) {
        if (!(options & (1 << bit))) continue;
        char option[64];
        snprintf(option, sizeof(option), OPTION_TEXTS[bit], archive);
        text += option;
        text += "%20";
    }
    return text + "-remote-dtd%20";
}

ScanResult FProtSection::verdict(std::string answer, std::string &virus) {
    // Document type declarations name outside files: they are removed
    // before parsing.
    remove_doctypes(answer);
    tinyxml2::XMLDocument document;
    if (document.Parse(answer.c_str(), answer.size()) != tinyxml2::XML_SUCCESS) {
        putlog(LOG_ANTIVIRUS, "error parsing F-Prot result XML");
        return ScanResult::Failed;
    }
    const tinyxml2::XMLElement *root = document.FirstChildElement("fprot-results");
    const char *summary = child_text(root, "summary");
    if (!root || !summary) {
        putlog(LOG_ANTIVIRUS, "error parsing F-Prot result XML");
        return ScanResult::Failed;
    }
    // Only the exact clean summary is clean; one the client does not know is
    // no verdict (the body passes, unmarked).
    std::string_view word = summary;
    // Example: " Clean\n" trims to "Clean". An all-blank summary becomes empty: npos is clamped to
    // the size, and find_last_not_of's npos plus one wraps to 0.
    word.remove_prefix(std::min(word.size(), word.find_first_not_of(" \t\r\n")));
    word = word.substr(0, word.find_last_not_of(" \t\r\n") + 1);
    if (equal_nocase(word, "clean")) {
        putlog(LOG_ANTIVIRUS, "no viruses detected by F-Prot");
        return ScanResult::Clean;
    }
    if (!equal_nocase(word, "infected")) {
        putlog(LOG_ANTIVIRUS, "error parsing F-Prot result XML");
        return ScanResult::Failed;
    }
    const tinyxml2::XMLElement *detected = nullptr;
    // The name comes from the first child element holding a "detected" child, falling back to a
    // "detected" directly under the root; with neither, or no "name" there, the virus is
    // "unknown".
    for (const tinyxml2::XMLElement *child = root->FirstChildElement(); child && !detected;
         child = child->NextSiblingElement())
        if (child->FirstChildElement("detected")) detected = child->FirstChildElement("detected");
    if (!detected) detected = root->FirstChildElement("detected");
    const char *name = child_text(detected, "name");
    if (name) {
        virus = name;
        putlog(LOG_ANTIVIRUS, "detected %s virus with F-Prot", log_escape(virus).c_str());
    } else {
        virus = "unknown";
        putlog(LOG_ANTIVIRUS, "detected unknown virus with F-Prot");
    }
    return ScanResult::Virus;
}

ScanResult FProtSection::scan(const ScanRules &rules, const ScanRule &rule,
                              const ScanTempFile &file, const Filebuf &, std::string &virus) const {
    const std::string &path = file.path();
    // A port of 0 or less ends the loop, so firstport 0 tries none. The first port giving any
    // response decides; only when none answers is the connection failure logged.
    for (int port = rules.firstport; port <= rules.lastport && port > 0; ++port) {
        std::string url = "http://" + rules.host + ":" + std::to_string(port) + path + "?" +
                          query(rule.options, rule.archive);
        std::unique_ptr<HTTPRESPONSE> response = http_fetch(url);
        if (!response) continue;
        // An oversized answer fails at once, without trying the remaining ports.
        if (response->body.size > ANSWER_MAX) {
            putlog(LOG_ANTIVIRUS, "error parsing F-Prot result XML");
            return ScanResult::Failed;
        }
        // The body is copied because verdict edits its text while removing declarations.
        return verdict(std::string(response->body.view()), virus);
    }
    putlog(LOG_ANTIVIRUS, "connection to F-Prot daemon scanner failed");
    return ScanResult::Failed;
}

Verdict fprot_respcheck(CONNECTION_T *connection, Filebuf *body) {
    return fprot_section ? fprot_section->check_and_block(connection, body) : Verdict::Continue;
}

int fprot_buffcheck(CONNECTION_T *connection, Filebuf *) {
    return fprot_section && fprot_section->check_match(connection) ? 1 : 0;
}
