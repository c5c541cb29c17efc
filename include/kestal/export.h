// What the library exports. Built as a shared object the library hides every
// symbol by default; KESTAL_API marks the declarations of the installed
// headers, the interface a host program uses.
#pragma once

#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(KESTAL_BUILDING_LIBRARY)
#define KESTAL_API __declspec(dllexport)
#elif defined(KESTAL_SHARED)
#define KESTAL_API __declspec(dllimport)
#else
#define KESTAL_API
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define KESTAL_API __attribute__((visibility("default")))
#else
#define KESTAL_API
#endif
