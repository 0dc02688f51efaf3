// A raw pointer given to a scoped handler: who would own the handler?
#include <qvfs_globals/scoped_progress_handler.h>

namespace {
class Bar : public qv::shared::fs::FSProgressCallback {};
}  // namespace

int main() {
  qv::shared::fs::FSScopedProgressHandler<Bar> bar(new Bar);
  return 0;
}
