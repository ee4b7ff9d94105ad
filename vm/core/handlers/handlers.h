// Handlers with a body. Each one takes the place of its generated stub in x86calltab: list it
// here and in `implemented` (calltab.cpp).
#pragma once

// Data transfer.
void x86_MOV_b();

// Stack.
void x86_PUSH_w();

// NOP has one handler for all three sizes.
void x86_NOP();
