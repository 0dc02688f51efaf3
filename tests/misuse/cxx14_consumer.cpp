// A consumer compiled as C++14, below what the headers need.
#include <qvfs_globals/scoped_progress_handler.h>

int main() { return 0; }
