{
  "targets": [
    {
      "target_name": "noop",
      "sources": ["noop.cpp"],
      "include_dirs": ["<!(node -e \"require('nan')\")"],
      "cflags": ["-Wall", "-Wextra"],
      "cflags_cc!": ["-std=gnu++17"],
      "cflags_cc": ["-std=c++20"]
    }
  ]
}
