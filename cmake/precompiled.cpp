// The one source of the targets that build the shared precompiled headers
// (quilo_precompiled_header_donors in Quilo.cmake); it holds nothing of its own.
