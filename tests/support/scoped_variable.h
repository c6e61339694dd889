// Sets an environment variable of this process, and so of the tools it starts, for one scope;
// unset again at its end.
#pragma once

#include <cstdlib>
#include <string>

namespace pd::test {

class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) { Set(value.c_str()); }
  ~ScopedVariable() { Set(nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void Set(const char* value) {
#ifdef _WIN32
    // An empty value removes the variable on Windows: the C library cannot hold an empty one.
    _putenv_s(name_, value ? value : "");
#else
    if (value) setenv(name_, value, 1);
    else unsetenv(name_);
#endif
  }
  const char* name_;
};

}  // namespace pd::test
