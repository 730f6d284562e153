#pragma once
// libcurl, loaded on first use. Linking it directly maps curl and everything
// it pulls in (TLS, Kerberos, LDAP, SSH, IDN, HTTP/2 …) into every process at
// start-up, which costs start-up time and several MiB of resident memory in a
// program that may never make a request. Only curl's types and constants
// come from its header; the functions are looked up here when the first
// caller needs them, and the library stays loaded for the life of the process.
#include <string>

// The table holds the functions themselves, so curl's type-checking macros
// (which would take the table's members for calls) are left out.
#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK
#endif
#include <curl/curl.h>

#include "base/loaded_library.hpp"
#include "base/result.hpp"

namespace base::curl_library {

// The functions this program uses, under curl's own names and signatures.
#define QUELLON_CURL_FUNCTIONS(X) \
  X(curl_global_init) \
  X(curl_easy_init) \
  X(curl_easy_setopt) \
  X(curl_easy_perform) \
  X(curl_easy_getinfo) \
  X(curl_easy_cleanup) \
  X(curl_easy_strerror) \
  X(curl_easy_escape) \
  X(curl_free) \
  X(curl_slist_append) \
  X(curl_slist_free_all) \
  X(curl_mime_init) \
  X(curl_mime_free) \
  X(curl_mime_addpart) \
  X(curl_mime_name) \
  X(curl_mime_filename) \
  X(curl_mime_type) \
  X(curl_mime_data) \
  X(curl_mime_filedata) \
  X(curl_url) \
  X(curl_url_cleanup) \
  X(curl_url_set) \
  X(curl_url_get)

struct Api {
  QUELLON_LIBRARY_TABLE(QUELLON_CURL_FUNCTIONS)
};

// The run-time name of the library the header describes (its ABI has been 4
// since 2006).
inline constexpr const char* library_file = "libcurl.so.4";

// The loaded library (base/loaded_library) with curl_global_init done (once
// per process; safe from any thread), or why it could not be loaded.
Result<const Api*> api();

}  // namespace base::curl_library
