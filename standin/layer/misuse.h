// Where the services note that they were called against their rules. They then carry on as well as they can.
#pragma once

namespace standin {

// Notes `problem` unless `condition` holds, and returns it.
bool require(bool condition, const char* problem);

// The first problem since the last call, or null.
const char* take_misuse();

}  // namespace standin
