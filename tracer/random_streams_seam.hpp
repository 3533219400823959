// The seam through which tests start every random stream afresh, so that
// each test sees the sequences a new process would. Nothing in the program
// includes this header.
#pragma once

namespace tracer {

// Puts every entry of the stream table back to its initial state. The caller
// guarantees that no other thread renders meanwhile. A thread bound to an
// index beyond the table keeps its own state.
void resetRandomStreamsForTesting();

}  // namespace tracer
