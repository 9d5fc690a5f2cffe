#pragma once
// The singleton providers of the design system's QML types: a new parentless instance for each
// engine that asks, which that engine then owns. The engine arguments are not used.
#include <QObject>

#include <functional>

class QJSEngine;
class QQmlEngine;

namespace vel::vesper {

using SingletonProvider = std::function<QObject*(QQmlEngine*, QJSEngine*)>;

template <class T>
SingletonProvider singletonProvider() {
    return [](QQmlEngine*, QJSEngine*) -> QObject* { return new T; };
}

}  // namespace vel::vesper
