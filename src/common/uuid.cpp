#include "common/uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace tessaly {

std::string new_uuid_v4() {
  // A read of the system's random source per id cost more than the rest of a chat message
  // write; one generator per thread needs no lock. Its whole state is seeded from the system.
  thread_local boost::uuids::random_generator_mt19937 generator;
  return boost::uuids::to_string(generator());
}

}  // namespace tessaly
