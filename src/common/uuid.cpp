#include "common/uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace tessaly {

std::string new_uuid_v4() {
  // Draws from the system's random source on every call; there is no generator state to share.
  boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace tessaly
