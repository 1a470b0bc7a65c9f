// Opening the client's page in the default browser without putting the
// address, and with it the per-run token, on any command line: the browser
// is given a private file that forwards to the address.
#pragma once

#include <string>

#include "internal/base/errors.h"

namespace quelt::shell {

// The page's text: it sends the browser on to url at once.
std::string ForwardPageText(const std::string& url);

// Writes the page (mode 0600) as "open.html" in dir, replacing an older one;
// returns its path.
Result<std::string> WriteForwardPage(const std::string& dir, const std::string& url);

// Writes the page in the session's private folder and opens it with the
// given opener. The file stays until RemoveForwardPage.
Error OpenThroughForwardPage(const std::string& url, Error (*opener)(const std::string&));
void RemoveForwardPage();

}  // namespace quelt::shell
