"""What the response header decides through the real proxy: profile rules on
the response's MIME type and headers, and template pages named after a status
code that replace the origin's answer."""
from harness.client import fetch
from harness.config import document, entry, general_section, section
from harness.peers import RecordingOrigin
from harness.quillvane import access_fields, wait_records

ANSWERS = {
    "/missing": b"HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 14\r\n\r\n"
                b"origin's 404\r\n",
    "/special": b"HTTP/1.1 200 OK\r\nContent-Type: application/x-special\r\nContent-Length: 13\r\n"
                b"\r\norigin's body",
    "/marked": b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Mark: yes\r\nContent-Length: 13\r\n"
               b"\r\norigin's body",
    "/plain": b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\n"
              b"origin's body",
}


def answer(data):
    return ANSWERS[data.split(b" ", 2)[1].decode()]


def test_response_header_gives_profiles_and_code_pages_replace_the_answer(proxy_factory,
                                                                          tmp_path):
    not_found = tmp_path / "404.html"
    not_found.write_text("configured 404 page\n")
    special = tmp_path / "special.html"
    special.write_text("page for special answers\n")
    config = document(
        general_section(),
        section("profiles",
                entry("profiles", "profile", enabled=True, comment="by MIME type",
                      mimetype="^application/x-special", addprofiles="special"),
                entry("profiles", "profile", enabled=True, comment="by response header",
                      responseheader="X-Mark: yes", addprofiles="special")),
        section("templates",
                entry("templates", "page", enabled=True, name="404", source=str(not_found),
                      mimetype="text/html", code="-1"),
                entry("templates", "page", enabled=True, name="200", profiles="special",
                      source=str(special), mimetype="text/html", code="-1")))
    proxy = proxy_factory(config=config).start()
    cases = [
        ("/missing", 404, b"configured 404 page\n"),
        ("/special", 200, b"page for special answers\n"),
        ("/marked", 200, b"page for special answers\n"),
        ("/plain", 200, b"origin's body"),
    ]
    with RecordingOrigin(answer) as origin:
        for path, status, body in cases:
            got_status, _, got_body = fetch(proxy, origin.url + path)
            assert (got_status, got_body) == (status, body), path
    # A record may be written after the next request's.
    records = {access_fields(record)["url"]: access_fields(record)
               for record in wait_records(proxy, len(cases))[0]}
    for path, status, body in cases:
        fields = records[origin.url + path]
        assert (fields["status"], fields["size"]) == (str(status), str(len(body))), path
