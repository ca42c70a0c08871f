#include "QuendrixCore/Profiles/RecordDecodeError.h"

namespace quendrix {

RecordDecodeError RecordDecodeError::within(const std::string& prefix) const {
  RecordDecodeError wrapped = *this;
  wrapped.description = description.empty() || description.front() == '[' ? prefix + description
                                                                           : prefix + "." + description;
  return wrapped;
}

}  // namespace quendrix
