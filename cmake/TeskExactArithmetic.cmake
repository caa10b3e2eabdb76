# Results are compared bit for bit across vector paths, builds and machines, so every sum must be
# formed in the order the code gives: no fused multiply-add. The flag goes on each target that
# computes or compares results, privately, so that programs built against the installed library
# keep their own floating-point settings.
#
#     include(TeskExactArithmetic)
#     add_executable(app app.cpp)
#     tesk_exact_arithmetic(app)
function(tesk_exact_arithmetic target)
  target_compile_options(${target} PRIVATE -ffp-contract=off)
endfunction()
