// The "/vexmark" page: the categorisation scores of the sites the operator
// names, looked up as a request would (asking the service on a miss), and
// with a post of this page's form, their records removed and asked again.
#include <string>
#include <vector>

#include "categories/vexmarks.h"
#include "util/text.h"
#include "web/pages.h"

namespace {

// Sites one page looks up at most.
constexpr size_t VEXMARK_PAGE_SITES = 100;

// Column heads of the two rows of categories: slots 0-15, then 16-31 (the
// last slot names none).
constexpr const char *CATEGORY_TITLES[VEXMARKS_SLOTS] = {"Ads",
                                                         "Adult",
                                                         "Adult Education",
                                                         "Arts",
                                                         "Chat",
                                                         "Drugs",
                                                         "Education",
                                                         "Fileshare",
                                                         "Finance",
                                                         "Gambling",
                                                         "Games",
                                                         "Government",
                                                         "Hacking",
                                                         "Hate",
                                                         "Highrisk",
                                                         "Housekeeping",
                                                         "Instantmessaging",
                                                         "Jobs",
                                                         "Leisure",
                                                         "Mail",
                                                         "Multimedia",
                                                         "News",
                                                         "Porn",
                                                         "Proxy",
                                                         "Searchengines",
                                                         "Shopping",
                                                         "Social",
                                                         "Sports",
                                                         "Systemutils",
                                                         "Travel",
                                                         "Business",
                                                         ""};

// Writes the lookup form. It posts to "vexmark" through form_post, so the post carries the
// session's form token and can arrive with may_act set. Its fields "domain" and "refresh" are the
// two that page_vexmark reads, and refresh starts at "yes".
void site_form(Filebuf &page, const PageRequest &request) {
    page.Add("<table class=\"bigdialog\"><tr><td class=\"listhead\">Hostname</td></tr><tr><td>");
    page.Add(form_post(request, "vexmark"));
    page.Add(
        "<label>Enter the comma separated list of domains to identify Vexmark <input "
        "type=\"text\" name=\"domain\" size=\"125\"></label><br>refresh <label>Yes: <input "
        "type=\"radio\" name=\"refresh\" value=\"yes\" checked></label><label> No: <input "
        "type=\"radio\" name=\"refresh\" value=\"no\"></label> <input type=\"submit\" "
        "value=\"Submit\"></form></td></tr></table>\n");
}

// Writes two rows, category titles and then scores, for half of the slots starting at `from`.
// page_vexmark calls it twice, with 0 and with VEXMARKS_SLOTS / 2. With the 32 titles listed, the
// calls cover slots 0-15 and 16-31.
void score_rows(Filebuf &page, const char *row_class, const VexmarkScores &scores, int from) {
    page.Addf("<tr class=\"%s\"><td>Category</td>", row_class);
    for (int i = from; i < from + VEXMARKS_SLOTS / 2; i++)
        page.Addf("<td>%s</td>", CATEGORY_TITLES[i]);
    page.Addf("</tr>\n<tr class=\"%s\"><td>Score</td>", row_class);
    // Each score is widened to unsigned to match the %u format.
    for (int i = from; i < from + VEXMARKS_SLOTS / 2; i++)
        page.Addf("<td>%u</td>", static_cast<unsigned>(scores[static_cast<size_t>(i)]));
    page.Add("</tr>\n");
}

// The sites of the form's text: separated by ",", spaces around them
// dropped, empty ones skipped.
std::vector<std::string> site_names(const std::string &text) {
    std::vector<std::string> sites;
    for (const std::string &name : string_break(text, ',')) {
        // A piece that is empty or all blanks has no first non-blank character and is skipped. For
        // example, " a.com , ,b.org" yields "a.com" and "b.org".
        size_t first = name.find_first_not_of(" \t");
        if (first != std::string::npos)
            sites.push_back(name.substr(first, name.find_last_not_of(" \t") - first + 1));
    }
    return sites;
}

}  // namespace

// The page has three outcomes. Without a categorisation section it shows a warning only. Without a
// "domain" field it shows the form. Otherwise it shows a block of scores per named site,
// forgetting each site's record first only when a refresh is allowed.
void page_vexmark(Filebuf &page, PageRequest &request) {
    page.Add("<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\"><tr><td>\n");
    // An empty "domain" field is treated as the first visit to the page, so the form is shown
    // instead of results.
    const std::string &domains = request.form.get("domain");
    if (!vexmarks_section) {
        page.Add("<p class=\"warning\">This proxy has no site categorisation.</p>");
    } else if (domains.empty()) {
        site_form(page, request);
    } else {
        // A disabled section still answers lookups here. The warning only tells the operator that
        // requests themselves get no categories.
        if (!vexmarks_section->enabled_now())
            page.Add(
                "<p class=\"warning\" align=\"center\">Site categorisation is disabled: requests "
                "get no categories.</p>\n");
        // Removing records changes the proxy: only this page's own form may.
        bool refresh = request.form.get("refresh") == "yes";
        // A refresh asked for by a link or by a post without the session's form token is
        // downgraded to a plain cached lookup, with a notice. The page never removes records in
        // that case.
        if (refresh && !request.may_act) {
            page.Add(
                "<p class=\"warning\" align=\"center\">Records are removed only through this "
                "page's form; the sites are shown as cached.</p>\n");
            refresh = false;
        }
        std::vector<std::string> sites = site_names(domains);
        // Lookups are capped per page. For example, 150 named sites give a warning and only the
        // first 100 are looked up.
        if (sites.size() > VEXMARK_PAGE_SITES) {
            page.Addf(
                "<p class=\"warning\" align=\"center\">Only the first %zu sites are "
                "shown.</p>\n",
                VEXMARK_PAGE_SITES);
            sites.resize(VEXMARK_PAGE_SITES);
        }
        size_t index = 0;
        for (const std::string &site : sites) {
            // Forgetting the record first makes the following lookup miss, so the site is asked of
            // the service again rather than read from the cache.
            if (refresh) vexmarks_section->site_forget(site);
            std::optional<VexmarkScores> scores = vexmarks_section->site_lookup(site, true);
            // The row class alternates per site. Index 0 gets "listodd", index 1 gets "listeven",
            // and so on.
            const char *row_class = index++ % 2 ? "listeven" : "listodd";
            // The site name is operator input echoed into the page, so it goes through html()
            // before it is written.
            page.Addf(
                "<table class=\"bigdialog listhead\"><tr><td class=\"listhead\">%s%s</td></tr>"
                "</table>\n<table class=\"list\">\n",
                html(site).c_str(), scores ? "" : " (no categories)");
            // A site with no scores still gets both rows, filled from a default VexmarkScores, and
            // its heading is marked "(no categories)".
            VexmarkScores shown = scores.value_or(VexmarkScores{});
            score_rows(page, row_class, shown, 0);
            score_rows(page, row_class, shown, VEXMARKS_SLOTS / 2);
            page.Add("</table><br>\n");
        }
    }
    // Closes the outer table opened at the top, which every branch shares.
    page.Add("</td></tr></table>\n");
}
