// One cookie header value taken apart and written back in a normal form:
// the cookie pairs first, then the attributes the cookie filter tests
// (domain, path, expiry, version), then the attributes that only the client
// reads (Max-Age, SameSite, Secure, HttpOnly, Partitioned), as they came.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// Which header a value comes from. A request's Cookie line holds cookies
// only ("path=/" there is a cookie named path); a Set-Cookie line holds one
// cookie and its attributes.
enum class CookieLine { Request, Response };

struct CookiePair {
    std::string name;
    std::string value;
    bool valued = true;  // written with "=" (a request may send a bare name)
};

class CookieHeader {
  public:
    explicit CookieHeader(std::string_view text, CookieLine line = CookieLine::Response);

    // The normal form; empty when the value held no cookie.
    std::string Build() const;
    // The normal form with every cookie value shown as "[hidden]", for logs.
    std::string Masked() const;

    int expires_set = 0;  // 1 when `expires` holds a parsed date
    int version = 0;
    std::vector<CookiePair> pairs;
    std::string domain;
    std::string path;
    struct tm expires {};                // GMT
    std::vector<CookiePair> attributes;  // client-only attributes, in order

  private:
    void Parse(std::string_view text);
    // The attribute `name` (without "$") of a Set-Cookie value takes `value`;
    // false when it is no attribute the header keeps apart.
    bool attribute_take(std::string_view name, std::string_view value, std::string_view part);
    std::string written(bool hide_values) const;

    CookieLine line;
};
