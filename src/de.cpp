#include "src/de.hpp"

#include "binding/error.hpp"

namespace karvo {

binding::Ref deserialize_text(std::string_view, std::optional<std::string_view>, ParseFailure&) {
  binding::fault("deserialize is not implemented yet");
}

}  // namespace karvo
