// Linked only with libcurl's static archive. Debian builds libcurl with RTMP, LDAP and GSS-API,
// whose libraries bring 18 shared objects into every process that links curl, GnuTLS (a second
// TLS stack beside OpenSSL) and MIT Kerberos among them. The client allows http and https alone
// and never asks for Negotiate or Kerberos authentication, so curl never reaches these
// back-ends; they are defined here as always failing so that those libraries stay out. The
// signatures are the libraries' own, with opaque pointer types as `void*`.

#include <cstdint>

extern "C" {

// librtmp: a session that cannot be allocated ends curl's rtmp set-up with an error.
void* RTMP_Alloc() { return nullptr; }
void RTMP_Init(void*) {}
void RTMP_Free(void*) {}
void RTMP_Close(void*) {}
int RTMP_SetupURL(void*, char*) { return 0; }
void RTMP_SetBufferMS(void*, int) {}
int RTMP_Connect1(void*, void*) { return 0; }
int RTMP_ConnectStream(void*, int) { return 0; }
int RTMP_Read(void*, char*, int) { return -1; }
int RTMP_Write(void*, const char*, int) { return -1; }

// OpenLDAP: a URL that does not parse ends curl's ldap set-up with an error.
namespace {
constexpr int kLdapUrlErrBadScheme = 3;
constexpr int kLdapNotSupported = -12;
}  // namespace

int ldap_url_parse(const char*, void**) { return kLdapUrlErrBadScheme; }
void ldap_free_urldesc(void*) {}
int ldap_pvt_url_scheme2proto(const char*) { return -1; }
int ldap_init_fd(int, int, const char*, void**) { return kLdapNotSupported; }
int ldap_set_option(void*, int, const void*) { return kLdapNotSupported; }
int ldap_get_option(void*, int, void*) { return kLdapNotSupported; }
int ldap_start_tls(void*, void*, void*, int*) { return kLdapNotSupported; }
int ldap_sasl_bind(void*, const char*, const char*, void*, void*, void*, int*) {
  return kLdapNotSupported;
}
int ldap_parse_sasl_bind_result(void*, void*, void**, int) { return kLdapNotSupported; }
int ldap_search_ext(void*, const char*, int, const char*, char**, int, void*, void*, void*, int,
                    int*) {
  return kLdapNotSupported;
}
int ldap_result(void*, int, int, void*, void**) { return -1; }
int ldap_msgtype(void*) { return -1; }
int ldap_msgfree(void*) { return -1; }
int ldap_parse_result(void*, void*, int*, char**, char**, char***, void**, int) {
  return kLdapNotSupported;
}
int ldap_get_dn_ber(void*, void*, void**, void*) { return kLdapNotSupported; }
int ldap_get_attribute_ber(void*, void*, void**, void*, void*) { return kLdapNotSupported; }
int ldap_abandon_ext(void*, int, void*, void*) { return kLdapNotSupported; }
int ldap_unbind_ext(void*, void*, void*) { return kLdapNotSupported; }
void ldap_memfree(void*) {}
const char* ldap_err2string(int) { return "LDAP is not supported"; }
void ber_free(void*, int) {}
void ber_memfree(void*) {}
void ber_bvfree(void*) {}
int ber_sockbuf_add_io(void*, void*, int, void*) { return -1; }

// GSS-API (MIT): every call that could start a security context fails; releases succeed.
namespace {
using OmUint32 = std::uint32_t;
constexpr OmUint32 kGssComplete = 0;
constexpr OmUint32 kGssFailure = 13U << 16;

OmUint32 gss_result(OmUint32* minor, OmUint32 major) {
  if (minor != nullptr) *minor = 0;
  return major;
}
}  // namespace

void* GSS_C_NT_HOSTBASED_SERVICE = nullptr;

OmUint32 gss_import_name(OmUint32* minor, void*, void*, void**) {
  return gss_result(minor, kGssFailure);
}
OmUint32 gss_display_name(OmUint32* minor, void*, void*, void**) {
  return gss_result(minor, kGssFailure);
}
OmUint32 gss_init_sec_context(OmUint32* minor, void*, void**, void*, void*, OmUint32, OmUint32,
                              void*, void*, void**, void*, OmUint32*, OmUint32*) {
  return gss_result(minor, kGssFailure);
}
OmUint32 gss_inquire_context(OmUint32* minor, void*, void**, void**, OmUint32*, void**, OmUint32*,
                             int*, int*) {
  return gss_result(minor, kGssFailure);
}
OmUint32 gss_wrap(OmUint32* minor, void*, int, int, void*, int*, void*) {
  return gss_result(minor, kGssFailure);
}
OmUint32 gss_unwrap(OmUint32* minor, void*, void*, void*, int*, int*) {
  return gss_result(minor, kGssFailure);
}
OmUint32 gss_display_status(OmUint32* minor, OmUint32, int, void*, OmUint32*, void*) {
  return gss_result(minor, kGssFailure);
}
OmUint32 gss_delete_sec_context(OmUint32* minor, void**, void*) {
  return gss_result(minor, kGssComplete);
}
OmUint32 gss_release_name(OmUint32* minor, void**) { return gss_result(minor, kGssComplete); }
OmUint32 gss_release_buffer(OmUint32* minor, void*) { return gss_result(minor, kGssComplete); }

}  // extern "C"
