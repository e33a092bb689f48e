// The factory of a build without Redis (ZK_WITH_REDIS=OFF): every cache stays in its process.
#include "plugin/shared_store.h"

namespace plugin {

common::Result<SharedStoreHandle> makeSharedStore(const SharedStoreSettings&) {
  return common::fail("this build has no shared result cache (built without Redis)");
}

}  // namespace plugin
