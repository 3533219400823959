// The seam through which tests start every random stream afresh, so that
// each test sees the sequences a new process would. Only the file that
// defines it and the tests include this header: the program never calls it.
#pragma once

namespace tracer {

// Puts every entry of the stream table back to its initial state. The caller
// guarantees that no other thread renders meanwhile. A thread bound to an
// index beyond the table keeps its own state.
void resetRandomStreamsForTesting();

}  // namespace tracer
