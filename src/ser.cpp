#include "src/ser.hpp"

#include "binding/error.hpp"

namespace karvo {

binding::Ref serialize_object(PyObject*, std::optional<std::string_view>, bool, std::string&) {
  binding::fault("serialize is not implemented yet");
}

}  // namespace karvo
