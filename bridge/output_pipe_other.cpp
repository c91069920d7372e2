// Where pipes have a fixed capacity: nothing to do.
#include "bridge/output_pipe.h"

namespace bridge {

void WidenOutputPipe(int) {}

}  // namespace bridge
