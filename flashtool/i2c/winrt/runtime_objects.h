// The objects of our own that the Windows Runtime calls back: the completion handler of an
// asynchronous operation (and the wait for it), and the list of extra properties an
// enumeration asks for (IIterable<String> and its IIterator<String>).
//
// Every slot catches what it may raise and answers with an HRESULT (Guarded): the runtime's
// frames must never see a C++ exception.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "flashtool/i2c/winrt/com_object.h"

namespace pd::winrt {

// The completion handler of one asynchronous operation, and the wait for it.
template <class Result>
class CompletionWait final : public Implements<CompletionWait<Result>, AsyncOperationCompletedHandler<Result>> {
  using Handler = AsyncOperationCompletedHandler<Result>;
  using Base = Implements<CompletionWait<Result>, Handler>;

 public:
  CompletionWait() { this->lpVtbl = &kVtbl; }

  // Blocks until the handler has run; no time limit.
  AsyncStatus Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return notified_; });
    return status_;
  }

 private:
  // Runs on a platform thread, or on the caller's within put_Completed when the operation had
  // already ended: records the outcome and wakes the waiting thread, nothing else.
  static HRESULT STDMETHODCALLTYPE Invoke(Handler* self, IAsyncOperation<Result>*, AsyncStatus status) {
    return Guarded([&] {
      CompletionWait& me = Base::Self(self);
      std::lock_guard<std::mutex> lock(me.mutex_);
      me.status_ = status;
      me.notified_ = true;
      me.done_.notify_all();
      return S_OK;
    });
  }

  static constexpr AsyncOperationCompletedHandlerVtbl<Result> kVtbl{Base::template Unknown<Handler>(), &Invoke};

  std::mutex mutex_;
  std::condition_variable done_;
  bool notified_ = false;
  AsyncStatus status_ = Started;
};

// IIterable<String> over a fixed list: the extra properties an enumeration asks for.
class StringList final : public Implements<StringList, IIterableString> {
 public:
  static constexpr const wchar_t* kRuntimeClassName = L"Windows.Foundation.Collections.IIterable`1<String>";

  // How a string handed out is made: WindowsCreateString (tests make it fail).
  using MakeString = HRESULT (*)(const wchar_t* text, UINT32 length, HSTRING* made);

  explicit StringList(std::initializer_list<const wchar_t*> items, MakeString makeString = &Create)
      : items_(items.begin(), items.end()), makeString_(makeString) {
    lpVtbl = &kVtbl;
  }

  // The iterator First gives: it walks the list from its first string.
  class Iterator final : public Implements<Iterator, IIteratorString> {
   public:
    static constexpr const wchar_t* kRuntimeClassName = L"Windows.Foundation.Collections.IIterator`1<String>";

    explicit Iterator(ComPtr<StringList> list) : list_(std::move(list)) { lpVtbl = &kVtbl; }

   private:
    bool HasCurrent() const { return next_ < list_->items_.size(); }
    const std::wstring& Item(std::size_t i) const { return list_->items_[i]; }

    static HRESULT STDMETHODCALLTYPE GetCurrent(IIteratorString* self, HSTRING* current) {
      if (current == nullptr) return E_POINTER;
      *current = nullptr;
      Iterator& me = Self(self);
      if (!me.HasCurrent()) return kOutOfBounds;
      const std::wstring& item = me.Item(me.next_);
      return Guarded([&] { return me.list_->makeString_(item.c_str(), static_cast<UINT32>(item.size()), current); });
    }
    static HRESULT STDMETHODCALLTYPE GetHasCurrent(IIteratorString* self, boolean* has) {
      if (has == nullptr) return E_POINTER;
      *has = Self(self).HasCurrent();
      return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE MoveNext(IIteratorString* self, boolean* has) {
      if (has == nullptr) return E_POINTER;
      Iterator& me = Self(self);
      if (me.HasCurrent()) ++me.next_;
      *has = me.HasCurrent();
      return S_OK;
    }
    // Copies up to `capacity` strings from the current one on and moves past them, all or
    // nothing: when a string cannot be made, those made are deleted and the iterator stays
    // where it was, so a caller that tries again loses none.
    static HRESULT STDMETHODCALLTYPE GetMany(IIteratorString* self, UINT32 capacity, HSTRING* items, UINT32* actual) {
      if (actual == nullptr) return E_POINTER;
      *actual = 0;
      if (items == nullptr && capacity > 0) return E_POINTER;
      Iterator& me = Self(self);
      UINT32 made = 0;
      while (made < capacity && me.next_ + made < me.list_->items_.size()) {
        const std::wstring& item = me.Item(me.next_ + made);
        const HRESULT hr =
            Guarded([&] { return me.list_->makeString_(item.c_str(), static_cast<UINT32>(item.size()), &items[made]); });
        if (FAILED(hr)) {
          while (made > 0) {
            --made;
            WindowsDeleteString(items[made]);
            items[made] = nullptr;
          }
          return hr;
        }
        ++made;
      }
      me.next_ += made;
      *actual = made;
      return S_OK;
    }

    static constexpr IIteratorStringVtbl kVtbl{Unknown<IIteratorString>(), Inspectable<IIteratorString>(),
                                               &GetCurrent, &GetHasCurrent, &MoveNext, &GetMany};

    ComPtr<StringList> list_;
    std::size_t next_ = 0;
  };

 private:
  static HRESULT Create(const wchar_t* text, UINT32 length, HSTRING* made) {
    return WindowsCreateString(text, length, made);
  }

  static HRESULT STDMETHODCALLTYPE First(IIterableString* self, IIteratorString** first) {
    if (first == nullptr) return E_POINTER;
    *first = nullptr;
    return Guarded([&] {
      ComPtr<StringList> list(&Self(self));
      *first = Make<Iterator>(std::move(list)).Detach();
      return S_OK;
    });
  }

  static constexpr IIterableStringVtbl kVtbl{Unknown<IIterableString>(), Inspectable<IIterableString>(), &First};

  const std::vector<std::wstring> items_;
  const MakeString makeString_;
};

}  // namespace pd::winrt
