#pragma once
// libcurl, loaded on first use. Linking it directly maps curl and everything
// it pulls in (TLS, Kerberos, LDAP, SSH, IDN, HTTP/2 …) into every process at
// start-up, which costs start-up time and several MiB of resident memory in a
// program that may never make a request. Only curl's types and constants
// come from its header; the functions are looked up here when the first
// caller needs them, and the library stays loaded for the life of the process.
#include <string>

#include <curl/curl.h>

#include "base/result.hpp"

namespace base::curl_library {

// The functions this program uses, with curl's own signatures.
struct Api {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  char* (*easy_escape)(CURL*, const char*, int);
  void (*free)(void*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  curl_mime* (*mime_init)(CURL*);
  void (*mime_free)(curl_mime*);
  curl_mimepart* (*mime_addpart)(curl_mime*);
  CURLcode (*mime_name)(curl_mimepart*, const char*);
  CURLcode (*mime_filename)(curl_mimepart*, const char*);
  CURLcode (*mime_type)(curl_mimepart*, const char*);
  CURLcode (*mime_data)(curl_mimepart*, const char*, size_t);
  CURLcode (*mime_filedata)(curl_mimepart*, const char*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
};

// The loaded library with curl_global_init done (once per process; safe from
// any thread), or why it could not be loaded.
Result<const Api*> api();

}  // namespace base::curl_library
