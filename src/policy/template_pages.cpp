// The built-in template pages: texts, stylesheet, script and images.
#include "policy/template_images.h"
#include "policy/templates.h"
#include "util/interface_host.h"

namespace {

// The page-header table: the product logo and version.
#define HEADER_TABLE                                                                  \
    "<table class=\"header\" width=\"100%\" cellspacing=\"0\" cellpadding=\"4\"><tr>" \
    "<td align=\"left\"><img src=\"" TEMPLATE_HEADER_LOGO_URI                         \
    "\" width=\"195\" height=\"42\" alt=\"Quillvane\"></td>"                          \
    "<td align=\"right\" valign=\"middle\"><b>Quillvane " QV_VERSION_TEXT             \
    "</b></td></tr></table>\n"

// The dialog in the middle of every page, with `message` in its middle row.
#define DIALOG(heading, message)                                                    \
    "<br><br><br>\n<table class=\"centerdialog\" width=\"60%\" align=\"center\">\n" \
    "<tr><td class=\"dialoghead\">" heading                                         \
    "</td></tr>\n"                                                                  \
    "<tr><td align=\"center\"><font size=\"2\">" message                            \
    "</font></td></tr>\n"                                                           \
    "<tr><td class=\"dialogfoot\">&nbsp;</td></tr>\n</table>\n</body></html>\n"

// Closes the head that the HTML header opened and uses `title` both for the window title and the
// dialog heading. builtin_get() puts the HTML header and stylesheet before any text/html page, so
// these fragments become a whole document.
#define PAGE(title, message) \
    "<title>" title "</title></head><BODY>\n" HEADER_TABLE DIALOG(title, message)

// Leaves the head element open for the stylesheet and the page's own head lines. The base element
// points relative links, such as the logo's, at the interface host. It must stay first in PAGES,
// since builtin_get() takes PAGES[0] as the header, and it is typed text/plain so fetching it
// alone does not wrap it in itself.
const char HTMLHEADER[] =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
    "\"http://www.w3.org/TR/html4/loose.dtd\">\n"
    "<html><head>\n"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
    "<base href=\"http://" QV_INTERFACE_HOSTNAME "/\">\n";

// The form is never submitted: onsubmit returns AUTH()'s false, and AUTH() instead sends the
// browser to an address carrying the entered user and password in its authority part.
// encodeURIComponent keeps a colon or at sign in the credentials from splitting the address. The
// hidden fields carry the request's protocol, host, port and path, filled in by variable
// substitution.
const char BADAUTH[] =
    "<title>Authentication Required for @HTTP_PROTO@://@HTTP_HOST@:@HTTP_PORT@@HTTP_FILE@</title>\n"
    "<script type=\"text/javascript\">\n"
    "function AUTH() {\n"
    "  var f = document.forms['auth'];\n"
    "  var address = f.proto.value + '://' + encodeURIComponent(f.user.value) + ':' +\n"
    "      encodeURIComponent(f.pass.value) + '@@' + f.host.value + ':' + f.port.value + "
    "f.file.value;\n"
    "  window.location.href = address;\n"
    "  return false;\n"
    "}\n"
    "</script>\n"
    "</head><BODY>\n" HEADER_TABLE
    "<br><br><br>\n<form name=\"auth\" onsubmit=\"return AUTH();\">\n"
    "<input type=\"hidden\" name=\"proto\" value=\"@HTTP_PROTO@\">\n"
    "<input type=\"hidden\" name=\"host\" value=\"@HTTP_HOST@\">\n"
    "<input type=\"hidden\" name=\"port\" value=\"@HTTP_PORT@\">\n"
    "<input type=\"hidden\" name=\"file\" value=\"@HTTP_FILE@\">\n"
    "<table class=\"centerdialog\" width=\"60%\" align=\"center\">\n"
    "<tr><td class=\"dialoghead\" colspan=\"2\">Site @HTTP_HOST@:@HTTP_PORT@ requires "
    "Authentication</td></tr>\n"
    "<tr><td colspan=\"2\" align=\"center\"><font size=\"2\">Please Enter Your Valid Credentials "
    "for @HTTP_HOST@:@HTTP_PORT@</font></td></tr>\n"
    "<tr><td align=\"right\">Username:</td><td><input type=\"text\" name=\"user\" "
    "size=\"30\"></td></tr>\n"
    "<tr><td align=\"right\">Password:</td><td><input type=\"password\" name=\"pass\" "
    "size=\"30\"></td></tr>\n"
    "<tr><td colspan=\"2\" align=\"center\"><input type=\"button\" onclick=\"AUTH();\" "
    "value=\"Connect to @HTTP_PROTO@://@HTTP_HOST@:@HTTP_PORT@\"></td></tr>\n"
    "<tr><td class=\"dialogfoot\" colspan=\"2\">The Username and Password will not be Stored on "
    "the Quillvane servers</td></tr>\n"
    "</table>\n</form>\n</body></html>\n";

// The refresh line comes before PAGE's title, so it lands in the head after the header and
// stylesheet and reloads @URL@ after one second while the page shows how many bytes have arrived.
const char DOWNLOADING[] = "<meta http-equiv=\"refresh\" content=\"1; URL=@URL@\">\n" PAGE(
    "Download in progress", "Transferred @TRANSFERRED@ of @SIZE@ bytes");

// An auto-configuration script that sends every URL through the proxy at @INTERFACE@:@PORT@ and
// falls back to a direct connection when the proxy cannot be reached. Its type is not text/html,
// so it is served with no HTML around it.
const char PROXY_PAC[] =
    "function FindProxyForURL(url, host)\n"
    "{\n"
    "    return \"PROXY @INTERFACE@:@PORT@;DIRECT\";\n"
    "}\n";

// The page-header table on its own, typed text/plain so builtin_get() adds no head before it when
// it is inserted into other pages.
const char INTERFACEHEAD[] = HEADER_TABLE;

// A whole style element rather than a bare stylesheet, so inserting it by name drops it straight
// into a page head. It styles the classes the dialog pages use (header, centerdialog, dialoghead,
// dialogfoot) and the interface's lists, menus, tabs, tooltip and diff lines. Its parse flag is 0,
// so no substitution touches it.
const char INTERFACE_CSS[] =
    "<style type=\"text/css\">\n"
    "body { font-family: Tahoma, Verdana, Arial, sans-serif; font-size: 11px; "
    "background: #ffffff; color: #1a1a1a; margin: 0; }\n"
    "td, th, input, select, textarea { font-family: Tahoma, Verdana, Arial, sans-serif; "
    "font-size: 11px; }\n"
    "a { color: #006699; }\n"
    ".header { background: #006699; color: #ffffff; }\n"
    ".header b { font-size: 13px; letter-spacing: 1px; }\n"
    ".topmenu { background: #006699; color: #ffffff; }\n"
    ".topmenu a { color: #ffffff; text-decoration: none; padding: 0 6px; }\n"
    ".menu { background: #e6f0f5; border-right: 1px solid #b3d1e0; vertical-align: top; }\n"
    ".menu a { display: block; padding: 2px 6px; text-decoration: none; }\n"
    ".dialog, .bigdialog, .smalldialog, .centerdialog, .entrydialog, .entryeditdialog "
    "{ border: 1px solid #006699; border-collapse: collapse; background: #ffffff; }\n"
    ".dialog { width: 80%; }\n"
    ".bigdialog { width: 95%; }\n"
    ".smalldialog { width: 40%; }\n"
    ".centerdialog { margin-left: auto; margin-right: auto; }\n"
    ".centerdialog td { padding: 10px; }\n"
    ".entrydialog, .entryeditdialog { width: 100%; }\n"
    ".subsectionheader { background: #b3d1e0; font-weight: bold; padding: 3px; }\n"
    ".dialoghead, .entrydialoghead, .entryeditdialoghead { background: #006699; "
    "color: #ffffff; font-weight: bold; padding: 4px; }\n"
    ".dialogfoot, .entrydialogfoot, .entryeditdialogfoot { background: #e6f0f5; "
    "color: #4d4d4d; padding: 4px; text-align: center; }\n"
    ".sectiondesc { color: #4d4d4d; padding: 4px 0; }\n"
    ".list { border-collapse: collapse; width: 100%; }\n"
    ".ftphead { background: #80b3cc; font-weight: bold; }\n"
    ".listhead { background: #000000; color: #ffffff; font-weight: bold; }\n"
    ".listhead1 { background: #4d4d4d; color: #ffffff; }\n"
    ".listeven, .entryfieldeven { background: #cce0eb; }\n"
    ".listodd, .entryfieldodd { background: #e6f0f5; }\n"
    ".warning { color: #cc0000; font-weight: bold; }\n"
    ".tblcomment { color: #4d4d4d; font-style: italic; }\n"
    ".tabs { border-bottom: 1px solid #006699; margin: 0; padding: 0; }\n"
    ".tab { display: inline; background: #e6f0f5; border: 1px solid #006699; "
    "border-bottom: none; padding: 2px 8px; margin-right: 2px; }\n"
    ".nav { background: #e6f0f5; padding: 3px; }\n"
    ".drop { background: #ffffff; border: 1px solid #b3d1e0; }\n"
    ".checklist { border: 1px solid #b3d1e0; height: 8em; overflow: auto; }\n"
    "#ToolTip { position: absolute; width: 300px; visibility: hidden; z-index: 100; "
    "border: 1px solid #006699; background: #ffffff; }\n"
    ".tooltiptitle { background: #006699; color: #ffffff; font-weight: bold; padding: 2px; }\n"
    ".tooltipcontent { padding: 4px; }\n"
    ".diffadded { background: #aaffaa; }\n"
    ".diffremoved { background: #ffaaaa; }\n"
    ".diffline { background: #99cccc; }\n"
    "</style>\n";

// A tooltip box and the functions that drive it: overhere() records the pointer position, taking
// pageX or, without it, clientX plus the body's scroll. EnterContent() fills the box, and
// Activate() and deActivate() show and hide it, moving it 12 pixels below and right of the
// pointer. The closing div tags are written with an escaped slash so the string does not end the
// script element early.
const char TOOLTIP[] =
    "<div id=\"ToolTip\"></div>\n"
    "<script type=\"text/javascript\">\n"
    "var ToolTipTitle = '', ToolTipContent = '', ToolTipActive = false;\n"
    "var ToolTipX = 0, ToolTipY = 0;\n"
    "function overhere(e) {\n"
    "  e = e || window.event;\n"
    "  ToolTipX = e.pageX !== undefined ? e.pageX : e.clientX + document.body.scrollLeft;\n"
    "  ToolTipY = e.pageY !== undefined ? e.pageY : e.clientY + document.body.scrollTop;\n"
    "  if (ToolTipActive) MoveToolTip();\n"
    "}\n"
    "function MoveToolTip() {\n"
    "  var box = document.getElementById('ToolTip');\n"
    "  if (!box) return;\n"
    "  box.style.left = (ToolTipX + 12) + 'px';\n"
    "  box.style.top = (ToolTipY + 12) + 'px';\n"
    "}\n"
    "function ReplaceContent() {\n"
    "  var box = document.getElementById('ToolTip');\n"
    "  if (!box) return;\n"
    "  box.innerHTML = '<div class=\"tooltiptitle\">' + ToolTipTitle + '<\\/div>' +\n"
    "      '<div class=\"tooltipcontent\">' + ToolTipContent + '<\\/div>';\n"
    "}\n"
    "function EnterContent(TTitle, TContent) {\n"
    "  ToolTipTitle = TTitle;\n"
    "  ToolTipContent = TContent;\n"
    "  ReplaceContent();\n"
    "}\n"
    "function Activate() {\n"
    "  ToolTipActive = true;\n"
    "  MoveToolTip();\n"
    "  var box = document.getElementById('ToolTip');\n"
    "  if (box) box.style.visibility = 'visible';\n"
    "}\n"
    "function deActivate() {\n"
    "  ToolTipActive = false;\n"
    "  var box = document.getElementById('ToolTip');\n"
    "  if (box) box.style.visibility = 'hidden';\n"
    "}\n"
    "</script>\n";

// The length comes from sizeof, so bytes after a NUL still count. This needs each image table to
// be an array visible here, since sizeof of a pointer would give the pointer's size. The parse
// flag 0 keeps substitution from altering the image bytes.
#define IMAGE(name, bytes, type) \
    { name, reinterpret_cast<const char *>(bytes), type, static_cast<long>(sizeof(bytes)), 0 }

}  // namespace

// Looked up by page_find(), case-insensitively, up to the null-named last entry. Text entries use
// -1 so page_add() measures them with strlen, and "empty" has length 0, so it adds no bytes.
// Entries typed text/html get the header and stylesheet before them; the rest are served exactly
// as stored. The parse flag decides whether @name@ variables in the body are filled in.
const TemplatePage PAGES[] = {
    {"htmlheader", HTMLHEADER, "text/plain", -1, 1},
    {"unknown", PAGE("Error", "Error"), "text/html", -1, 1},
    {"badrequest", PAGE("Bad Request", "Bad Request"), "text/html", -1, 1},
    {"badresponse", PAGE("Bad Response", "Bad Response"), "text/html", -1, 1},
    {"nodns", PAGE("DNS Lookup failed", "DNS Lookup for @HTTP_HOST@ failed"), "text/html", -1, 1},
    {"nofile", PAGE("File not found", "@HTTP_FILE@ not found"), "text/html", -1, 1},
    {"nocache", PAGE("Cache file not found", "@URL@ not found"), "text/html", -1, 1},
    {"noconnect", PAGE("Connection failed", "Connection to @HTTP_HOST@:@HTTP_PORT@ failed"),
     "text/html", -1, 1},
    {"blocked", PAGE("Page Blocked", "@URL@ is blocked"), "text/html", -1, 1},
    {"blacklisted", PAGE("Page blacklisted", "@URL@ is in the blacklisted @CATEGORY@ category"),
     "text/html", -1, 1},
    {"virus",
     PAGE("Virus",
          "@AVSCANNER@ detected:<font color=\"red\"> @VIRUSNAME@ </font><br>in<br> @URL@ "),
     "text/html", -1, 1},
    {"badprotocol", PAGE("Protocol not implemented", "Protocol not implemented"), "text/html", -1,
     1},
    {"noaccess", PAGE("Access denied", "Access denied"), "text/html", -1, 1},
    {"badauth", BADAUTH, "text/html", -1, 1},
    {"downloadlimit",
     PAGE("Download transfer limit exceeded",
          "You have exceeded your download limit of @DOWNLOADLIMIT@ bytes"),
     "text/html", -1, 1},
    {"uploadlimit",
     PAGE("Upload transfer limit exceeded",
          "You have exceeded your upload limit of @UPLOADLIMIT@ bytes"),
     "text/html", -1, 1},
    {"maxrequests", PAGE("Request limit exceeded", "Request limit exceeded"), "text/html", -1, 1},
    {"imgfilter",
     PAGE("Possible pornographic image",
          "Possible porn detected, scored @IMAGESCORE@ with a threshold of @IMAGETHRESHOLD@"),
     "text/html", -1, 1},
    {"downloading", DOWNLOADING, "text/html", -1, 1},
    {"proxy.pac", PROXY_PAC, "application/x-ns-proxy-autoconfig", -1, 1},
    {"interfacehead", INTERFACEHEAD, "text/plain", -1, 1},
    IMAGE("tinygif", TEMPLATE_TINYGIF, "image/gif"),
    IMAGE("logo1", TEMPLATE_LOGO1, "image/gif"),
    IMAGE("logo", TEMPLATE_LOGO, "image/gif"),
    IMAGE("favicon.ico", TEMPLATE_FAVICON, "image/x-icon"),
    IMAGE("checkeredgif", TEMPLATE_CHECKEREDGIF, "image/gif"),
    IMAGE("tinyswf", TEMPLATE_TINYSWF, "application/x-shockwave"),
    {"empty", "", "text/plain", 0, 0},
    IMAGE("uparrow", TEMPLATE_UPARROW, "image/gif"),
    IMAGE("downarrow", TEMPLATE_DOWNARROW, "image/gif"),
    {"interface.css", INTERFACE_CSS, "text/plain", -1, 0},
    {"tooltip", TOOLTIP, "text/plain", -1, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};
