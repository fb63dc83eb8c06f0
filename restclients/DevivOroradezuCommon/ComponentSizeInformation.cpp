#include "restclients/DevivOroradezuCommon/ComponentSizeInformation.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

ComponentSizeInformation::~ComponentSizeInformation() = default;

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
