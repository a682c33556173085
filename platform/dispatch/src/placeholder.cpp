namespace dispatch {}
