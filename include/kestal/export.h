// What the library exports. Built as a shared object the library hides every
// symbol by default; KESTAL_API marks the declarations of the installed
// headers, the interface a host program uses.
#pragma once

#define KESTAL_API __attribute__((visibility("default")))
