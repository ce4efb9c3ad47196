from typing import Optional

from pydantic import BaseModel, validator


class UserOut(BaseModel):
    id: int
    email: str
    name: Optional[str] = None


class OrderIn(BaseModel):
    item: str
    quantity: int = 1

    @validator("quantity")
    def positive(cls, value):
        if value <= 0:
            raise ValueError("quantity must be positive")
        return value


class OrderOut(OrderIn):
    id: int
