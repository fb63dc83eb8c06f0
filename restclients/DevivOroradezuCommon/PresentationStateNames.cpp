#include "restclients/DevivOroradezuCommon/PresentationStateNames.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

PresentationStateNames::~PresentationStateNames() = default;

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
