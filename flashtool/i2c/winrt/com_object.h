// Objects of our own that the Windows Runtime calls: a completion handler, the list of extra
// properties an enumeration asks for (and, in tests, fake runtime objects). `Implements` gives
// each one its reference count and the IUnknown / IInspectable slots; the derived class fills
// the slots of its own interfaces.
//
//   class Handler final : public Implements<Handler, AsyncOperationCompletedHandler<II2cDevice>> {
//    public:
//     Handler() { lpVtbl = &kVtbl; }
//    private:
//     static HRESULT STDMETHODCALLTYPE Invoke(AsyncOperationCompletedHandler<II2cDevice>* self, ...) {
//       Handler& me = Self(self); ...
//     }
//     static constexpr AsyncOperationCompletedHandlerVtbl<II2cDevice> kVtbl{Unknown<...>(), &Invoke};
//   };
//   ComPtr<Handler> h = Make<Handler>();
//
// An object answers QueryInterface for IUnknown, IAgileObject (it may be called on any thread:
// the count is atomic and any state of its own is the derived class's to guard), each of its
// interfaces, and IInspectable unless its first interface is a delegate. Every identity
// interface (IUnknown, IInspectable, IAgileObject) gives the same pointer.
//
// The runtime calls these slots from its own frames, which know nothing of C++ exceptions: a
// slot of a derived class catches whatever it may raise and answers with an HRESULT (Guarded).
#pragma once

#include <objbase.h>
#include <wrl/client.h>

#include <atomic>
#include <new>
#include <type_traits>
#include <utility>

#include "flashtool/i2c/winrt/abi.h"

namespace pd::winrt {

using Microsoft::WRL::ComPtr;

template <class Iface>
using VtblOf = std::remove_const_t<std::remove_pointer_t<decltype(Iface::lpVtbl)>>;

template <class Iface>
constexpr bool kIsInspectable = requires(VtblOf<Iface> v) { v.Inspectable; };

// Asks `object` for interface T; null when it has none.
template <class T, class U>
ComPtr<T> QueryAs(U* object) {
  ComPtr<T> result;
  if (object == nullptr || FAILED(object->QueryInterface(kIid<T>, reinterpret_cast<void**>(result.GetAddressOf())))) {
    return nullptr;
  }
  return result;
}

template <class Derived, class First, class... Rest>
class Implements : public First, public Rest... {
 public:
  // Every interface of the object counts the same references; these are its first one's.
  using First::AddRef;
  using First::QueryInterface;
  using First::Release;

  Implements(const Implements&) = delete;
  Implements& operator=(const Implements&) = delete;

 protected:
  Implements() = default;
  ~Implements() = default;

  // The object behind an interface pointer that one of its slots was called through.
  template <class Via>
  static Derived& Self(Via* self) {
    return static_cast<Derived&>(*self);  // never null: the runtime calls through a live object
  }

  // The IUnknown and IInspectable slots of the vtable of interface `Via`.
  template <class Via>
  static constexpr UnknownSlots Unknown() {
    return {&QueryInterfaceSlot<Via>, &AddRefSlot<Via>, &ReleaseSlot<Via>};
  }
  template <class Via>
  static constexpr InspectableSlots Inspectable() {
    return {&GetIidsSlot, &GetRuntimeClassNameSlot, &GetTrustLevelSlot};
  }


 public:
  // The interface of this object that `iid` names, or null. A derived class may hide it to
  // answer more.
  void* FindInterface(const IID& iid) {
    if (iid == kIid<IUnknownAbi> || iid == kIid<IAgileObjectAbi>) return static_cast<First*>(this);
    if (kIsInspectable<First> && iid == kIid<IInspectableAbi>) return static_cast<First*>(this);
    void* found = nullptr;
    const auto match = [&]<class I>() {
      if (found == nullptr && iid == kIid<I>) found = static_cast<I*>(this);
    };
    match.template operator()<First>();
    (match.template operator()<Rest>(), ...);
    return found;
  }

 private:
  template <class Via>
  static HRESULT STDMETHODCALLTYPE QueryInterfaceSlot(void* self, const IID& iid, void** object) {
    if (object == nullptr) return E_POINTER;
    Derived& me = Self(static_cast<Via*>(self));
    *object = me.FindInterface(iid);
    if (*object == nullptr) return E_NOINTERFACE;
    me.refs_.fetch_add(1, std::memory_order_relaxed);
    return S_OK;
  }
  template <class Via>
  static ULONG STDMETHODCALLTYPE AddRefSlot(void* self) {
    return Self(static_cast<Via*>(self)).refs_.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  template <class Via>
  static ULONG STDMETHODCALLTYPE ReleaseSlot(void* self) {
    Derived* me = &Self(static_cast<Via*>(self));
    const ULONG left = me->refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete me;
    return left;
  }
  static HRESULT STDMETHODCALLTYPE GetIidsSlot(void*, ULONG* count, IID** iids) {
    if (count == nullptr || iids == nullptr) return E_POINTER;
    constexpr ULONG n = 1 + sizeof...(Rest);
    *iids = static_cast<IID*>(CoTaskMemAlloc(n * sizeof(IID)));
    if (*iids == nullptr) return E_OUTOFMEMORY;
    ULONG i = 0;
    (*iids)[i++] = kIid<First>;
    ((void)((*iids)[i++] = kIid<Rest>), ...);
    *count = n;
    return S_OK;
  }
  // The name the derived class gives as `kRuntimeClassName` (its class, or for an object that
  // only implements an interface, that interface's name); E_NOTIMPL without one.
  static HRESULT STDMETHODCALLTYPE GetRuntimeClassNameSlot(void*, HSTRING* name) {
    if (name == nullptr) return E_POINTER;
    *name = nullptr;
    if constexpr (requires { Derived::kRuntimeClassName; }) {
      const wchar_t* text = Derived::kRuntimeClassName;
      UINT32 length = 0;
      while (text[length] != L'\0') ++length;
      return WindowsCreateString(text, length, name);
    } else {
      return E_NOTIMPL;
    }
  }
  static HRESULT STDMETHODCALLTYPE GetTrustLevelSlot(void*, TrustLevel* level) {
    if (level == nullptr) return E_POINTER;
    *level = BaseTrust;
    return S_OK;
  }

  std::atomic<ULONG> refs_{1};
};

// Runs `body` (returning an HRESULT) for a slot the runtime calls: an exception it raises ends
// as E_OUTOFMEMORY (an allocation failed) or E_FAIL, never in the caller's frames.
template <class Body>
HRESULT Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

// A new object; the pointer given back holds its first reference. (mingw-w64's ComPtr::Attach
// adds a reference of its own, so the new object is put in place directly.)
template <class T, class... Args>
ComPtr<T> Make(Args&&... args) {
  ComPtr<T> object;
  *object.GetAddressOf() = new T(std::forward<Args>(args)...);
  return object;
}

}  // namespace pd::winrt
