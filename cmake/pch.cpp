// The precompiled headers' own targets need one source each; see
// kivo_precompiled_headers() in kivo.cmake.
