// How the program replaces the output file on media that stay full, for
// users other than root, with owners, groups, ACLs and signal dispositions
// of their own, and under overlapping runs.
#include "tests/replace_fixture.h"
