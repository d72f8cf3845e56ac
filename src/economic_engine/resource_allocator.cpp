/*
 * Builds an allocator after logging, with a new UUID v4 id and UTC creation time; the pool and
 * params keep their in-class defaults.
 */
#include "economic_engine/resource_allocator.h"

#include "common/log.h"
#include "common/uuid.h"

namespace tessaly::economic_engine {

ResourceAllocator ResourceAllocator::create() {
  TLOG_INFO("tessaly::economic_engine::resource_allocator", "Creating Resource Allocator");
  ResourceAllocator a;
  a.id = new_uuid_v4();
  a.created_at = now_utc();
  return a;
}

}  // namespace tessaly::economic_engine
