// Placeholder so the target has a source until the bus lands.
