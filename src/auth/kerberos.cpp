/*
 * Sets up and runs the acceptor side of Kerberos for Negotiate. At start-up setup_gss_service_name
 * picks a service name and imports it into server_name. The name is an explicit principal, any key
 * of the keytab, or HTTP@ the canonical host name. Acceptor credentials are then acquired into
 * global_server_creds and kerberos_ready is raised; kerberos_release undoes all of this. For each
 * handshake, a GSS_AUTH first decodes the client's token with base64_to_input_token, then
 * validate_security_credentials runs one gss_accept_sec_context step on the offload pool under
 * krblock. The context stays in the object across 407 rounds until cleanup.
 */
#include "auth/kerberos.h"

#include <gssapi/gssapi_krb5.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "auth/spnego.h"
#include "log/log.h"
#include "util/base64.h"
#include "util/held_lock.h"
#include "util/log_levels.h"
#include "util/offload.h"
#include "util/settings.h"

// Raised only after gss_acquire_cred succeeds, and lowered first in kerberos_release before
// anything is freed.
std::atomic<bool> kerberos_ready{false};

namespace {

// The name and credentials live for the process once acquired; only
// start-up and shutdown change them.
gss_name_t server_name = GSS_C_NO_NAME;
gss_cred_id_t global_server_creds = GSS_C_NO_CREDENTIAL;
std::string service_principal;

// Serialises context acceptance over the shared credentials; taken on
// offload threads only, never by a fiber.
std::mutex krblock;

// The texts of one kind of GSS status.
std::string gss_status_text(OM_uint32 code, int type) {
    std::string text;
    OM_uint32 context = 0, minor = 0;
    // Each gss_display_status call yields one message and leaves `context` nonzero while more
    // remain. The loop joins the messages with "; " and stops after at most 8 rounds.
    for (int rounds = 0; rounds < 8; rounds++) {
        gss_buffer_desc message = GSS_C_EMPTY_BUFFER;
        if (GSS_ERROR(gss_display_status(&minor, code, type, GSS_C_NO_OID, &context, &message)))
            break;
        if (!text.empty()) text += "; ";
        text.append(static_cast<const char *>(message.value), message.length);
        gss_release_buffer(&minor, &message);
        if (context == 0) break;
    }
    return text;
}

// A source name's display form, or nothing.
std::optional<std::string> name_text(gss_name_t name) {
    OM_uint32 minor = 0;
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    if (GSS_ERROR(gss_display_name(&minor, name, &text, nullptr))) return std::nullopt;
    std::string result(static_cast<const char *>(text.value), text.length);
    gss_release_buffer(&minor, &text);
    return result;
}

// The imported name goes into the global server_name. GSS_C_NO_OID lets the mechanism read an
// explicit principal in its own syntax. GSS_C_NT_HOSTBASED_SERVICE reads the form service@host.
int import_name(const std::string &text, gss_OID type) {
    OM_uint32 minor = 0;
    gss_buffer_desc buffer{text.size(), const_cast<char *>(text.data())};
    OM_uint32 major = gss_import_name(&minor, &buffer, type, &server_name);
    return check_gss_err(major, minor, "gss_import_name", __LINE__) ? -1 : 0;
}

}  // namespace

int check_gss_err(OM_uint32 major, OM_uint32 minor, const char *function, int line) {
    if (!GSS_ERROR(major)) return 0;
    putlog(LOG_ERRORS | LOG_SECURITY, "Kerberos: %s:%d failed: %s (%s)", function, line,
           gss_status_text(major, GSS_C_GSS_CODE).c_str(),
           gss_status_text(minor, GSS_C_MECH_CODE).c_str());
    return 1;
}

std::optional<std::string> gethost_name() {
    // Passing one byte less than the buffer keeps the final byte zero, so the name stays
    // terminated even if gethostname truncates it.
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) != 0) {
        putlog(LOG_ERRORS | LOG_SECURITY, "%s:%d: gethostname: [%d:%s]", "gethost_name", __LINE__,
               errno, strerror(errno));
        return std::nullopt;
    }
    struct addrinfo hints = {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    // The first address is turned back into a name by getnameinfo with NI_NAMEREQD. If no reverse
    // entry exists, the result is nothing instead of a numeric address.
    int rc = getaddrinfo(host, nullptr, &hints, &found);
    if (rc != 0 || !found) {
        putlog(LOG_ERRORS | LOG_SECURITY, "%s:%d: hostname: %s getaddrinfo:%d:%s", "gethost_name",
               __LINE__, host, rc, gai_strerror(rc));
        return std::nullopt;
    }
    char name[NI_MAXHOST] = {};
    rc =
        getnameinfo(found->ai_addr, found->ai_addrlen, name, sizeof(name), nullptr, 0, NI_NAMEREQD);
    // The address list is freed before rc is checked, because nothing reads it after getnameinfo.
    freeaddrinfo(found);
    if (rc != 0) {
        putlog(LOG_ERRORS | LOG_SECURITY,
               "%s:%d: error while resolving ip address with getnameinfo: %s", "gethost_name",
               __LINE__, gai_strerror(rc));
        return std::nullopt;
    }
    putlog(LOG_SECURITY, "GSS setup: hostname: %s", name);
    return std::string(name);
}

int Acquire_Server_Credentials() {
    OM_uint32 minor = 0;
    // GSS_C_ACCEPT acquires acceptor-only credentials. When server_name is still GSS_C_NO_NAME,
    // the credentials accept a token for any key in the keytab.
    OM_uint32 major = gss_acquire_cred(&minor, server_name, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                       GSS_C_ACCEPT, &global_server_creds, nullptr, nullptr);
    if (GSS_ERROR(major)) {
        std::string why = gss_status_text(major, GSS_C_GSS_CODE) + " (" +
                          gss_status_text(minor, GSS_C_MECH_CODE) + ")";
        putlog(LOG_ERRORS | LOG_SECURITY, "security: kerberos: failed: %s for %s", why.c_str(),
               service_principal.c_str());
        return 500;
    }
    kerberos_ready = true;
    // setup_gss_service_name treats 407 as success and any other value as failure.
    return 407;
}

int setup_gss_service_name() {
    // The configured principal (krbSrvPrinc) is cut to 255 characters before use.
    std::string principal = krbSrvPrinc.substr(0, 255);
    if (principal.empty())
        putlog(LOG_WARNINGS | LOG_SECURITY, "GSS setup: Kerberos Service Principal: %s", "NULL");
    else
        putlog(LOG_SECURITY, "GSS setup: Kerberos Service Principal: %s", principal.c_str());

    // The special name is matched ignoring case, so "gss_c_no_name" also selects any key.
    bool any_key = strcasecmp(principal.c_str(), "GSS_C_NO_NAME") == 0;
    if (!principal.empty() && !any_key) {
        putlog(LOG_SECURITY, "%s:%d service principal name demanded: %s", "setup_gss_service_name",
               __LINE__, principal.c_str());
        putlog(LOG_SECURITY, "GSS Setup: calling gss_import_name for service principal: %s",
               principal.c_str());
        service_principal = principal;
        if (import_name(principal, GSS_C_NO_OID) != 0) return -1;
    } else {
        // Reached both for an empty principal and for GSS_C_NO_NAME. In either case the host
        // lookup must succeed, or setup fails here.
        std::optional<std::string> host = gethost_name();
        if (!host) {
            putlog(LOG_ERRORS | LOG_SECURITY,
                   "%s:%d: Local hostname could not be determined. Please specify the service "
                   "principal\n",
                   "setup_gss_service_name", __LINE__);
            return -1;
        }
        service_principal = "HTTP@" + *host;
        if (any_key) {
            // No name is imported here, so server_name stays GSS_C_NO_NAME and service_principal
            // only labels log lines.
            putlog(LOG_SECURITY, "GSS Setup: calling gss_import_name with GSS_C_NO_NAME");
            service_principal = "GSS_C_NO_NAME";
        } else {
            putlog(LOG_SECURITY,
                   "GSS setup: Kerberos Service Principal: %s [derived from hostname]",
                   service_principal.c_str());
            putlog(LOG_SECURITY,
                   "GSS Setup: service_principal HAS NOT been defined: calling gss_import_name for "
                   "derived service principal: %s",
                   service_principal.c_str());
            if (import_name(service_principal, GSS_C_NT_HOSTBASED_SERVICE) != 0) return -1;
        }
    }
    return Acquire_Server_Credentials() == 407 ? 0 : -1;
}

void kerberos_release() {
    // gss_release_cred and gss_release_name reset the globals to GSS_C_NO_CREDENTIAL and
    // GSS_C_NO_NAME. A later setup can therefore start over.
    kerberos_ready = false;
    OM_uint32 minor = 0;
    if (global_server_creds != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &global_server_creds);
    if (server_name != GSS_C_NO_NAME) gss_release_name(&minor, &server_name);
}

int GSS_AUTH::base64_to_input_token(std::string_view text) {
    // The Base64 text is bounded before decoding, and from64tobits is given the same limit.
    if (text.size() > NEGOTIATE_TOKEN_MAX) {
        putlog(LOG_ERRORS | LOG_SECURITY, "%s:%d: token of %zu characters refused",
               "base64_to_input_token", __LINE__, text.size());
        return -1;
    }
    std::optional<std::string> bytes = from64tobits(text, NEGOTIATE_TOKEN_MAX);
    // A decode that yields no bytes is refused just like text that is not Base64.
    if (!bytes || bytes->empty()) {
        putlog(LOG_ERRORS | LOG_SECURITY, "%s:%d: token is not Base64", "base64_to_input_token",
               __LINE__);
        return -1;
    }
    std::string mech_token;
    // On 0 the Kerberos token has been taken out of the NegTokenInit. The GSS input is then that
    // inner token, and the reply must be wrapped again later.
    int code = parseNegTokenInit(*bytes, mech_token);
    if (code == 0) {
        input = std::move(mech_token);
        spnego = true;
        return 0;
    }
    putlog(LOG_DEBUGGING | LOG_SECURITY, "%s:%d: parseNegTokenInit:%d kerberosTokenLength:%zu",
           "base64_to_input_token", __LINE__, code, mech_token.size());
    // Only codes that spnego_not_spnego accepts, meaning the bytes are no SPNEGO at all, fall
    // through to raw use. Any other code means a SPNEGO token that cannot be used, and the token
    // is refused.
    if (!spnego_not_spnego(code)) {
        putlog(LOG_ERRORS | LOG_SECURITY, "%s:%d: Invalid GSS-SPNEGO query [%d]",
               "base64_to_input_token", __LINE__, code);
        return -1;
    }
    constexpr std::string_view NTLMSSP("NTLMSSP\0", 8);
    // A raw NTLMSSP message begins with the 8-byte signature "NTLMSSP\0", followed by its message
    // type. The first byte of that type is recorded, for example 1 for a negotiate message. The
    // bytes are still passed on as raw input.
    if (bytes->size() > 8 && std::string_view(*bytes).substr(0, 8) == NTLMSSP) {
        ntlm_type = static_cast<unsigned char>((*bytes)[8]);
        putlog(LOG_ERRORS | LOG_SECURITY, "%s:%d: received type %d NTLM token",
               "base64_to_input_token", __LINE__, ntlm_type);
    }
    input = std::move(*bytes);
    spnego = false;
    return 0;
}

int GSS_AUTH::validate_security_credentials() {
    OM_uint32 major = GSS_S_FAILURE, minor = 0;
    std::string token;
    std::optional<std::string> name;
    // The lambda writes its results into the captured locals. When offload_or_skip reports that it
    // did not run, the step ends with 500 and the context is left untouched.
    bool ran = offload_or_skip(OffloadKind::Auth, [&] {
        HeldLock guard(krblock);
        gss_buffer_desc in{input.size(), input.data()};
        gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
        gss_name_t source = GSS_C_NO_NAME;
        // The first call is made with GSS_C_NO_CONTEXT and creates the context. Later calls
        // continue the same context with the client's next token.
        major = gss_accept_sec_context(&minor, &context, global_server_creds, &in,
                                       GSS_C_NO_CHANNEL_BINDINGS, &source, nullptr, &out, nullptr,
                                       nullptr, nullptr);
        OM_uint32 ignored = 0;
        // The output token is copied before its buffer is released. Any copy is kept even when
        // major is an error, but it is not used in that case.
        if (out.length > 0) token.assign(static_cast<const char *>(out.value), out.length);
        gss_release_buffer(&ignored, &out);
        // The source name is read only once the exchange is complete, meaning no error and no
        // continuation is needed.
        if (!GSS_ERROR(major) && !(major & GSS_S_CONTINUE_NEEDED)) name = name_text(source);
        if (source != GSS_C_NO_NAME) gss_release_name(&ignored, &source);
    });
    if (!ran) return 500;
    if (GSS_ERROR(major)) {
        // A failed step leaves no context worth continuing.
        check_gss_err(major, minor, "gss_accept_sec_context", __LINE__);
        cleanup();
        return -1;
    }
    bool more = (major & GSS_S_CONTINUE_NEEDED) != 0;
    if (!token.empty()) {
        // A client that spoke SPNEGO gets the reply wrapped as a NegTokenTarg. A raw client gets
        // the GSS token as it came out.
        if (spnego) {
            std::string wrapped;
            if (int rc = makeNegTokenTarg(token, wrapped)) {
                putlog(LOG_ERRORS | LOG_SECURITY, "%s:%d: makeNegTokenTarg failed with rc=%d",
                       "validate_security_credentials", __LINE__, rc);
                return 500;
            }
            token = std::move(wrapped);
        }
        output = to64frombits(token);
        // The context is kept in the object so the client's next token continues this exchange.
        if (more) {
            putlog(LOG_SECURITY, "%s:%d: continuation needed: %s", "validate_security_credentials",
                   __LINE__, output.c_str());
            return 407;
        }
        // A complete exchange without a readable source name gives 500, not 200.
        if (!name) return 500;
        display_name = *name;
        putlog(LOG_DEBUGGING | LOG_SECURITY, "%s:%d: authenticated %s\n%s",
               "validate_security_credentials", __LINE__, display_name.c_str(), output.c_str());
        return 200;
    }
    // A continuation needs a token to send back, so a continuation with no token is an internal
    // failure.
    if (more) {
        putlog(LOG_ERRORS | LOG_SECURITY, "%s:%d: continuation needed, but no token generated",
               "validate_security_credentials", __LINE__);
        return 500;
    }
    if (!name) return 500;
    display_name = *name;
    putlog(LOG_SECURITY, "kerberos: %s:%d: User %s authenticated", "validate_security_credentials",
           __LINE__, display_name.c_str());
    return 200;
}

void GSS_AUTH::cleanup() {
    // gss_delete_sec_context sets `context` back to GSS_C_NO_CONTEXT. The destructor can therefore
    // call cleanup again after a failed step without deleting the context twice.
    if (context != GSS_C_NO_CONTEXT) {
        OM_uint32 minor = 0;
        gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    }
    input.clear();
}
