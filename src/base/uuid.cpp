#include "base/uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace tavrin {
namespace {
boost::uuids::uuid next() {
  // random_generator reads the OS entropy source (getrandom) directly; not thread-safe, hence
  // one per thread.
  thread_local boost::uuids::random_generator gen;
  return gen();
}
}  // namespace

std::string uuid_v4() { return boost::uuids::to_string(next()); }

std::string uuid_v4_simple() {
  std::string s = uuid_v4();
  std::erase(s, '-');
  return s;
}
}  // namespace tavrin
