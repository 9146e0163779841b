// The FTP listing page: the entries of a directory with sort links and the
// form of the directory actions. Every name from the server is escaped.
#include <ctime>
#include <string>

#include "http/connection_t.h"
#include "http/dirlist.h"
#include "policy/policy_hooks.h"
#include "policy/templates.h"
#include "util/formats.h"
#include "util/html.h"
#include "util/interface_host.h"
#include "util/url.h"
#include "util/wait.h"

namespace {

// Every text that reaches this page from the server or the request passes through this one helper,
// so all names, titles and hrefs get the same HTML escaping.
std::string escaped(std::string_view text) {
    return string_to_html(text, 0, 0);
}

// The path as links, one per directory from the root down.
std::string breadcrumb(const std::string &path) {
    // Each crumb links to the whole prefix up to and including its directory; for path
    // "/pub/linux/" the output is the root link "/", then "pub/" linking to "/pub/", then "linux/"
    // linking to "/pub/linux/".
    std::string out = "<a href=\"/\">/</a>";
    std::string link = "/";
    for (const std::string &part : string_break(path, '/')) {
        // Empty parts, as from the leading, a trailing or a doubled slash, would add a crumb with
        // no name and a "//" in the link.
        if (part.empty()) continue;
        link += part + "/";
        // The href is URL-encoded for the path and then HTML-escaped for the attribute, while the
        // visible text is only HTML-escaped.
        out += "<a href=\"" + escaped(dir_href_encode(link)) + "\">" + escaped(part) + "/</a>";
    }
    return out;
}

// The head cell of a sortable column: descending and ascending links.
std::string sort_cell(const char *label, const char *field) {
    // The image URLs are absolute and point at the web interface host. The page itself is shown
    // under the FTP URL, so relative paths would resolve against the FTP server.
    std::string images = std::string("http://") + INTERFACE_HOSTNAME + "/template/";
    // Both links carry only a query, so the browser keeps the current directory path and replaces
    // just the query. The up arrow asks for descending order and the down arrow for ascending, and
    // "&amp;" is the escaped separator inside the attribute.
    return std::string("<td><a href=\"?order=descending&amp;field=") + field + "\"><img src=\"" +
           images + "uparrow\" alt=\"&uarr;\" border=\"0\"></a> " + label +
           " <a href=\"?order=ascending&amp;field=" + field + "\"><img src=\"" + images +
           "downarrow\" alt=\"&darr;\" border=\"0\"></a></td>";
}

}  // namespace

void policy::show_dirlist(CONNECTION_T *connection, const DirList &entries) {
    const HEADER &request = *connection->req.request;
    // The query is cut off before unescaping, so an encoded "?" inside a name cannot end the path.
    // Without a "?", find returns npos and substr keeps the whole string;
    // "/pub/a%20b/?order=ascending&field=name" becomes "/pub/a b/".
    std::string path = url_unescape(request.file.substr(0, request.file.find('?')));
    // The title is built from raw host and path text and escaped at each place it is used.
    std::string title =
        "Directory listing for ftp://" + request.host + ":" + std::to_string(request.port) + path;
    Filebuf page = view_page_start(connection, escaped(title));
    page.Add("</head><body>\n<table class=\"ftphead\" width=\"100%\"><tr><td>" + escaped(title) +
             "</td></tr><tr><td>" + breadcrumb(path) +
             "</td></tr><tr><td>&nbsp;</td></tr></table>\n");
    // The form submits by GET to the directory itself, so the chosen action, the argument and
    // every checked filename arrive as the query of this same path.
    page.Add("<form action=\"" + escaped(dir_href_encode(path)) + "\" method=\"GET\">\n");
    page.Add("<table class=\"list\" width=\"100%\">\n<tr class=\"dialoghead\"><td></td>" +
             sort_cell("Name", "name") + sort_cell("Size", "size") + sort_cell("Date", "date") +
             "</tr>\n");
    int row = 0;
    for (const dir_t &entry : entries) {
        // A long listing lets the other fibers of the loop run meanwhile.
        if (row % 1024 == 1023) p_yield();
        std::string name = escaped(entry.name);
        char date[64] = "";
        strftime(date, sizeof(date), "%a, %d %b %Y %T GMT", &entry.time);
        // The post-increment gives the first row (0) "listeven" and the second "listodd",
        // alternating from there.
        page.Add(std::string("<tr class=\"") + (row++ % 2 ? "listodd" : "listeven") + "\">");
        // The checkbox value is the escaped name; the browser decodes the entities, so the
        // submitted filename is the server's original name.
        page.Add("<td><input type=\"checkbox\" name=\"filename\" value=\"" + name + "\"></td>");
        // The href is relative and is built from the entry name alone, so it resolves against the
        // URL of this listing page.
        page.Add("<td><a href=\"" + escaped(dir_href_encode(entry.name)) + "\">" + name +
                 "</a></td>");
        // Directories show "DIR" in place of a size.
        page.Add("<td>" + (entry.directory ? std::string("DIR") : escaped(filesize(entry.size))) +
                 "</td><td>" + escaped(date) + "</td></tr>\n");
    }
    // The footer offers one radio button per directory action and one shared text argument for all
    // of them.
    page.Add(
        "<tr class=\"dialogfoot\"><td colspan=\"4\">"
        "<input type=\"radio\" name=\"action\" value=\"delete\">Delete: "
        "<input type=\"radio\" name=\"action\" value=\"rename\">Rename: "
        "<input type=\"radio\" name=\"action\" value=\"mkdir\">Mkdir: "
        "<input type=\"radio\" name=\"action\" value=\"rmdir\">Rmdir: "
        "<input type=\"radio\" name=\"action\" value=\"rematch\">Regexp match: "
        "<input type=\"radio\" name=\"action\" value=\"raw\">Raw command: "
        "</td></tr>\n<tr><td colspan=\"4\"><input type=\"text\" name=\"argument\" size=\"80\"> "
        "<input type=\"submit\" value=\"Submit\"></td></tr>\n</table>\n</form>\n</body></html>\n");
    view_page_send(connection, page);
}
