// The JSON admin API under /admin/api.
#include "router/service.hpp"

namespace ombrix::router {

void Router::installAdminAPI(net::Group) {}

}  // namespace ombrix::router
