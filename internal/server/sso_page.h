// The page a browser lands on at the end of a single sign-on.
#pragma once

#include <string>

#include "internal/base/errors.h"
#include "internal/http/http.h"

namespace quelt::server {

// "en" for locales beginning with "en" (any case), "it" otherwise.
std::string pageLocale(const std::string& locale);

// "http://127.0.0.1:<port>/sso/callback" for the port the request arrived on.
Result<std::string> callbackURL(const http::Request& r);

// Message keys: "ok", "wrongUser", "noSignIn", "failed".
std::string callbackPageHTML(const std::string& lang, const std::string& key);
void writeCallbackPage(http::ResponseWriter& w, const std::string& lang, const std::string& key);

}  // namespace quelt::server
