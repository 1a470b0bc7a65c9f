// The update checker of the service. The checker module is not part of this
// build yet: the service runs without one, and the control channel answers
// the update routes as a service without an updater.
#include "internal/service/service.h"

namespace quelt::service {

std::shared_ptr<update::Updater> newChecker(const Context&, const std::string&) { return nullptr; }

}  // namespace quelt::service
