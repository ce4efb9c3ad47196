// Python objects that carry one native C++ value, with the rules every class
// of the module shares: the value lives in the object (no instance dict, no
// weak references), uses of it are counted (shared or exclusive), and an
// object bound to its creating thread refuses every other thread.
#pragma once

#include <Python.h>
#include <pythread.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "py/binding/args.hpp"
#include "py/binding/panic.hpp"

namespace kolma::py {

class BorrowState {
 public:
  static constexpr uint32_t kExclusive = 0xFFFFFFFFu;

  bool try_shared() {
    uint32_t cur = state_.load();
    do {
      if (cur == kExclusive) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return false;
      }
    } while (!state_.compare_exchange_weak(cur, cur + 1));
    return true;
  }
  bool try_exclusive() {
    uint32_t expected = 0;
    if (!state_.compare_exchange_strong(expected, kExclusive)) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return false;
    }
    return true;
  }
  void release_shared() { state_.fetch_sub(1); }
  // Whether the use under way is the only one: not nested in another.
  bool sole() const {
    const uint32_t cur = state_.load();
    return cur == 1 || cur == kExclusive;
  }
  void release_exclusive() { state_.store(0); }

 private:
  std::atomic<uint32_t> state_{0};
};

enum class Use { Shared, Exclusive };

// Layout of an instance: header, then the native value. The value is
// constructed by the class's constructor and destroyed in its deallocator.
template <class T>
struct NativeObject {
  PyObject_HEAD
  BorrowState borrow;
  unsigned long owner_thread;
  bool initialized;
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

// Allocates an instance of `type` holding `value`.
template <class T>
PyObject* new_native_object(PyTypeObject* type, T&& value) {
  auto* obj = reinterpret_cast<NativeObject<T>*>(type->tp_alloc(type, 0));
  if (obj == nullptr) return nullptr;
  new (&obj->borrow) BorrowState();
  obj->owner_thread = PyThread_get_thread_ident();
  new (obj->storage) T(std::forward<T>(value));
  obj->initialized = true;
  return reinterpret_cast<PyObject*>(obj);
}

// The checks of every member: self type, owner thread (when `thread_name`
// is given), a value constructed. The object, or nullptr with the error set.
template <class T>
NativeObject<T>* checked_native(PyObject* self, PyTypeObject* type, const char* class_name, const char* thread_name) {
  if (self == nullptr || !PyObject_TypeCheck(self, type)) {
    std::string text = self ? cannot_cast_text(self, class_name) : "missing self";
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return nullptr;
  }
  auto* obj = reinterpret_cast<NativeObject<T>*>(self);
  if (thread_name != nullptr && obj->owner_thread != PyThread_get_thread_ident()) {
    panic_now(std::string(thread_name) + " is unsendable, but sent to another thread");
    return nullptr;
  }
  if (!obj->initialized) {
    panic_now("object used before construction finished");
    return nullptr;
  }
  return obj;
}

// Runs `body(value)` under the checks of every member, then a shared or
// exclusive use that is released on every path.
template <class T, class Body>
PyObject* with_native(PyObject* self, PyTypeObject* type, const char* class_name, const char* thread_name,
                      Use use, Body&& body) {
  auto* obj = checked_native<T>(self, type, class_name, thread_name);
  if (obj == nullptr) return nullptr;
  if (use == Use::Shared ? !obj->borrow.try_shared() : !obj->borrow.try_exclusive()) return nullptr;
  struct Release {
    NativeObject<T>* o;
    Use u;
    ~Release() { u == Use::Shared ? o->borrow.release_shared() : o->borrow.release_exclusive(); }
  } release{obj, use};
  return body(obj->value());
}

// Runs `body(value)` under the same checks but with no use taken: for what
// is set at construction and never changes, so that it may be read inside
// any use under way (a repr from a signal handler or a finaliser).
template <class T, class Body>
PyObject* with_constant_native(PyObject* self, PyTypeObject* type, const char* class_name, const char* thread_name,
                               Body&& body) {
  auto* obj = checked_native<T>(self, type, class_name, thread_name);
  return obj == nullptr ? nullptr : body(std::as_const(obj->value()));
}

// Deallocation of a thread-bound object: the native value is destroyed only
// on its owner thread; elsewhere it is left in place (and reported), since
// its resources must not be touched from a foreign thread.
template <class T>
void dealloc_native(PyObject* self, const char* thread_name) {
  auto* obj = reinterpret_cast<NativeObject<T>*>(self);
  PyTypeObject* type = Py_TYPE(self);
  if (obj->initialized) {
    if (thread_name == nullptr || obj->owner_thread == PyThread_get_thread_ident()) {
      obj->value().~T();
    } else {
      PyObject *et, *ev, *tb;
      PyErr_Fetch(&et, &ev, &tb);
      std::string text = std::string(thread_name) + " is unsendable, but is being dropped on another thread";
      PyErr_SetString(PyExc_RuntimeError, text.c_str());
      // Not `self`: its reference count is already zero, and the hook would
      // take a new reference to it (to show its repr) while it is being freed.
      PyErr_WriteUnraisable(nullptr);
      PyErr_Restore(et, ev, tb);
      // The destructor is deliberately not run: the value's resources (an
      // open database, say) stay allocated until the process ends.
    }
  }
  type->tp_free(self);
  Py_DECREF(type);
}

// Builds a heap type "builtins.<name>": not subclassable, no GC, no dict.
PyTypeObject* make_heap_type(const char* qualified_name, int basicsize, unsigned int extra_flags, PyType_Slot* slots);

}  // namespace kolma::py
