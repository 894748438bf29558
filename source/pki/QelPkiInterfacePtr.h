// The owner of a token interface. Its deleter first calls QelPkiInterface::Shutdown, which
// cuts the interface's key objects off and stops its threads while every part of the object
// still exists, and only then deletes it: no destructor of an interface has to remember to
// stop a thread that could call into a part already gone. Sessions, the manager and tests
// hold interfaces this way; the interfaces' destructors are protected, so nothing else
// deletes one.
//
//   QelPkiInterfacePtr<> interface(registration.factory());
//   auto stepped = MakeQelPkiInterface<SteppedInterface>();  // a derived one, for tests
#pragma once

#include <memory>
#include <utility>

class QelPkiInterface;

struct QelPkiInterfaceDeleter {
  void operator()(QelPkiInterface* interface) const noexcept;
};

template <class Interface = QelPkiInterface>
using QelPkiInterfacePtr = std::unique_ptr<Interface, QelPkiInterfaceDeleter>;

// A new interface in its owner.
template <class Interface, class... Args>
QelPkiInterfacePtr<Interface> MakeQelPkiInterface(Args&&... args) {
  return QelPkiInterfacePtr<Interface>(new Interface(std::forward<Args>(args)...));
}
