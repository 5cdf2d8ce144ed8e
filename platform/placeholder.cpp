// The platform layer's sources join this library as they arrive.
