/*
 * Generates UUID text from one random generator per thread, so threads never share generator
 * state.
 */
#include "browser/ids.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace dalu::browser {

std::string new_uuid_v4() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace dalu::browser
