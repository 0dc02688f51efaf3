// A raw pointer given to a group: who would own the handler?
#include <qvfs_globals/progress_registration.h>

namespace {
class Bar : public qv::shared::fs::FSProgressCallback {};
}  // namespace

int main() {
  qv::shared::fs::FSProgressRegistrationGroup group;
  group.add(new Bar);
  return 0;
}
