// varnolt_core.portal_auth.controller_table.guard_verb: reserved module of the account
// endpoint package. It defines nothing; importing it has no other effect.
#include <interop/interop.hpp>

VARNOLT_MODULE(guard_verb, m) { (void)m; }
