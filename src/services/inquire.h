// The question asked before a file is overwritten.
#pragma once

namespace kiv {

// Asks until a reply begins with one of `selective`; returns its index.  At the end of standard
// input: the index of "\n" when it is accepted, else -1.
int inquire(const char* msg, const char* name, const char* selective);

}  // namespace kiv
