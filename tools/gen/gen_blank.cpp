// A table text of 256 empty rows: no rule matches any row.
#include "frame.h"

int main() { return gen::run({}); }
