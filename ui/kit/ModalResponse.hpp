#pragma once
// How a modal session ended, with the platform's values: the content's own
// decision, or the panel closed without one.
namespace moorwick {

using ModalResponse = long;

namespace modal_response {
inline constexpr ModalResponse ok = 1;
inline constexpr ModalResponse cancel = 0;
inline constexpr ModalResponse stop = -1000;
inline constexpr ModalResponse abort = -1001;
}  // namespace modal_response

}  // namespace moorwick
