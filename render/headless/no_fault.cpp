// The program's afterRenderInChild: the image stays as the kernel wrote it.
#include "render/headless/isolated_run.hpp"

void afterRenderInChild(const RunSpec&, Canvas&) {}
