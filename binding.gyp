{
  "variables": {
    "sanitize%": ""
  },
  "targets": [
    {
      "target_name": "metrics",
      "sources": [
        "src/native_ext/module.cpp",
        "src/native_ext/isolate_state_binding.cpp",
        "src/native_ext/js_values_binding.cpp",
        "src/native_ext/export_table_binding.cpp",
        "src/native_ext/metrics/metrics_binding.cpp",
        "src/native_ext/util/system_alloc.cpp",
        "src/native_ext/util/glibc_compat.cpp",
        "src/native_ext/util/arena.cpp",
        "src/native_ext/util/address_space.cpp",
        "src/native_ext/profiling/profiling_binding.cpp",
        "src/native_ext/profiling/profiler.cpp",
        "src/native_ext/profiling/profiler_options_binding.cpp",
        "src/native_ext/profiling/engine_profiler_binding.cpp",
        "src/native_ext/profiling/timeline.cpp",
        "src/native_ext/profiling/activation_index.cpp",
        "src/native_ext/profiling/sample_selection.cpp",
        "src/native_ext/profiling/text.cpp",
        "src/native_ext/profiling/trace_id.cpp",
        "src/native_ext/profiling/context_activations.cpp",
        "src/native_ext/profiling/report_binding.cpp",
        "src/native_ext/profiling/runs_binding.cpp",
        "src/native_ext/profiling/context_binding.cpp",
        "src/native_ext/profiling/filters_binding.cpp",
        "src/native_ext/memory_profiling/heap_profile_binding.cpp"
      ],
      "include_dirs": [
        "src",
        "<!(node -e \"require('nan')\")",
        "<!(node scripts/xxhash_include.js)"
      ],
      "cflags!": ["-fvisibility=default"],
      "cflags_cc!": ["-std=gnu++17", "-std=gnu++20", "-std=c++17"],
      "cflags": [
        "-Wall", "-Wextra", "-fvisibility=hidden",
        "-isystem", "<(node_root_dir)/include/node",
        "-isystem", "<!(node -p \"require('path').dirname(require.resolve('nan/nan.h'))\")"
      ],
      "cflags_cc": ["-std=c++20", "-fvisibility-inlines-hidden"],
      "conditions": [
        ["OS=='linux'", {
          # Never unloaded: a Worker that loaded the module alone unloads it
          # at its exit, before its isolate frees buffers whose deleters
          # are our code.
          "ldflags": ["-Wl,-z,nodelete"]
        }],
        ["OS=='mac'", {
          "xcode_settings": {
            "CLANG_CXX_LANGUAGE_STANDARD": "c++20",
            "GCC_SYMBOLS_PRIVATE_EXTERN": "YES",
            "WARNING_CFLAGS": ["-Wall", "-Wextra"]
          }
        }],
        ["OS=='win'", {
          "msvs_settings": {
            "VCCLCompilerTool": { "AdditionalOptions": ["/std:c++20"] }
          }
        }],
        ["sanitize!=''", {
          "cflags": ["-fsanitize=<(sanitize)", "-fno-sanitize-recover=all", "-fno-omit-frame-pointer", "-g"],
          "ldflags": ["-fsanitize=<(sanitize)"]
        }]
      ]
    }
  ]
}
