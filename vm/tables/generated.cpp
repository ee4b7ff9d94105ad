// The tables whose rows the build-time generators write. Each generator is the single source of
// its rows; the text it wrote into the build tree is the initialiser of the table here, and the
// F_* and operation names in it resolve through optab.h.
#include "optab.h"

// ModRM operand tables: general register or memory with a general, segment or debug register.
constinit const OpTable modrm = {
#include "modrm.inc"
};
constinit const OpTable modsm = {
#include "modsm.inc"
};
constinit const OpTable moddr = {
#include "moddr.inc"
};

// Floating-point escapes 0xD8-0xDF.
constinit const OpTable gD8 = {
#include "gD8.inc"
};
constinit const OpTable gDA = {
#include "gDA.inc"
};
constinit const OpTable gDC = {
#include "gDC.inc"
};
constinit const OpTable gDE = {
#include "gDE.inc"
};
constinit const OpTable gD9 = {
#include "gD9.inc"
};
constinit const OpTable gDB = {
#include "gDB.inc"
};
constinit const OpTable gDD = {
#include "gDD.inc"
};
constinit const OpTable gDF = {
#include "gDF.inc"
};

// Integer groups selected by the reg field.
constinit const OpTable gFF = {
#include "gFF.inc"
};
constinit const OpTable gF6F7 = {
#include "gF6F7.inc"
};
constinit const OpTable g0F00 = {
#include "g0F00.inc"
};
constinit const OpTable g8283 = {
#include "g8283.inc"
};
constinit const OpTable g0FBA = {
#include "g0FBA.inc"
};
constinit const OpTable gD0D3C0C1 = {
#include "gD0D3C0C1.inc"
};
constinit const OpTable gFE = {
#include "gFE.inc"
};
